// Finding clips and their media.
import { mediaUrl } from '../api/bridge';
import type { ClipEntry } from '../api/types';
import { baseName } from './format';

/** A clip's media URL starting just past 0, so the player shows a picture before it plays. */
export function playableUrl(path: string): string {
  return `${mediaUrl(path)}#t=0.1`;
}

/** The clip a path names: the same path, or failing that the same file name. */
export function findClip(clips: readonly ClipEntry[], path: string | null): ClipEntry | null {
  if (!path) return null;
  return clips.find((c) => c.path === path) ?? clips.find((c) => baseName(c.path) === baseName(path)) ?? null;
}
