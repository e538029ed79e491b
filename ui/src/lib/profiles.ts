// What the profiles screen says about the back end's listings.
import type { ProfileListing } from '../api/types';

/**
 * What a delete left active, in the words of the listing the back end replied with: deleting
 * the active profile names another one active (the settings themselves stay as they were).
 */
export function deletedNote(deleted: string, wasActive: string, listing: ProfileListing): string {
  if (deleted !== wasActive) return `Deleted ${deleted}.`;
  const now = listing.active.trim();
  if (!now) return `Deleted ${deleted}. No profile is active now: settings you apply are kept in no profile.`;
  // The settings still name a profile the list does not hold: the next apply stores it under that name.
  if (!listing.names.includes(listing.active))
    return `Deleted ${deleted}, but the settings still name ${listing.active} as their profile: settings you apply are saved as ${listing.active}. Apply a profile to choose another.`;
  return `Deleted ${deleted}. ${now} is the active profile now: the current settings stay as they are, and settings you apply are saved into ${now}.`;
}
