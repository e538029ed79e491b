// Profiles: named copies of the settings to switch between.
import { useEffect, useState } from 'preact/hooks';
import { errorText } from '../api/bridge';
import { api } from '../api/commands';
import type { ProfileListing } from '../api/types';
import { useSettings } from '../app/settings';
import { ConfirmDialog, ErrorLine, Panel, ScreenHead, StatusSlot } from '../components/common';
import { deletedNote } from '../lib/profiles';

export function ProfilesScreen() {
  const { settings, adoptSettings } = useSettings();
  const [listing, setListing] = useState<ProfileListing | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [newName, setNewName] = useState('');
  const [duplicating, setDuplicating] = useState<string | null>(null);
  const [copyName, setCopyName] = useState('');
  const [deleting, setDeleting] = useState<string | null>(null);
  const [overwriting, setOverwriting] = useState<string | null>(null);

  const run = async <T,>(f: () => Promise<T>, after?: (v: T) => void) => {
    setError(null);
    setNote(null);
    try {
      const v = await f();
      after?.(v);
    } catch (e) {
      setError(errorText(e));
    }
  };
  // Refreshing keeps the note of the action that asked for it.
  const refresh = () => api.profilesList().then(setListing, (e) => setError(errorText(e)));

  useEffect(() => {
    void refresh();
  }, []);

  const active = listing?.active ?? settings?.activeProfile ?? '';

  const saveAs = (name: string) =>
    void run(
      () => api.profileSave(name),
      (l) => {
        setListing(l);
        setNote(`Saved ${name.trim()}.`);
        setNewName('');
        void api.getSettings().then(adoptSettings, () => undefined);
      },
    );

  return (
    <div class="screen" data-testid="screen-profiles">
      <ScreenHead
        title="Profiles"
        sub="A profile keeps a full set of settings. Changes you apply are stored in the active profile."
      />
      {/* Room kept for the outcome of the last action, so its line pushes no button down. */}
      <StatusSlot>
        <ErrorLine text={error} testId="profiles-error" />
        {note && (
          <p class="ok" data-testid="profiles-note">
            {note}
          </p>
        )}
      </StatusSlot>
      <Panel
        title="Your profiles"
        actions={
          <button
            class="btn small"
            data-testid="import-profile"
            onClick={() =>
              void run(api.profileImport, (name) => {
                if (name) {
                  setNote(`Imported as ${name}.`);
                  void refresh();
                }
              })
            }
          >
            Import…
          </button>
        }
      >
        <div class="list" data-testid="profiles">
          {listing?.names.map((name) => (
            <div class="item" key={name} data-testid="profile-row">
              <div class="grow">
                <div class="name">
                  {name} {name === active && <span class="badge accent">Active</span>}
                </div>
              </div>
              {duplicating === name ? (
                <form
                  class="row"
                  onSubmit={(e) => {
                    e.preventDefault();
                    void run(
                      () => api.profileDuplicate(name, copyName),
                      (l) => {
                        setListing(l);
                        setDuplicating(null);
                      },
                    );
                  }}
                >
                  <input
                    type="text"
                    value={copyName}
                    aria-label={`Name of the copy of ${name}`}
                    onInput={(e) => setCopyName((e.currentTarget as HTMLInputElement).value)}
                  />
                  <button class="btn small primary" type="submit">
                    Copy
                  </button>
                  <button class="btn small ghost" type="button" onClick={() => setDuplicating(null)}>
                    Cancel
                  </button>
                </form>
              ) : (
                <>
                  <button
                    class="btn small"
                    disabled={name === active}
                    onClick={() =>
                      void run(
                        () => api.profileApply(name),
                        (s) => {
                          adoptSettings(s);
                          setNote(`Using ${name}.`);
                          void refresh();
                        },
                      )
                    }
                  >
                    Apply
                  </button>
                  <button
                    class="btn small"
                    onClick={() => {
                      // A new attempt: the last action's message no longer applies.
                      setError(null);
                      setNote(null);
                      setDuplicating(name);
                      setCopyName(`${name} copy`);
                    }}
                  >
                    Duplicate
                  </button>
                  <button
                    class="btn small"
                    onClick={() =>
                      void run(
                        () => api.profileExport(name),
                        (written) => written && setNote(`Exported ${name}.`),
                      )
                    }
                  >
                    Export…
                  </button>
                  <button class="btn small danger" aria-label={`Delete ${name}`} onClick={() => setDeleting(name)}>
                    Delete
                  </button>
                </>
              )}
            </div>
          ))}
        </div>
      </Panel>
      <Panel title="Save the current settings as a profile">
        <form
          class="row"
          onSubmit={(e) => {
            e.preventDefault();
            // A name that is taken is saved over only once the user says so.
            if (listing?.names.includes(newName.trim())) setOverwriting(newName.trim());
            else saveAs(newName);
          }}
        >
          <input
            type="text"
            placeholder="Profile name"
            value={newName}
            aria-label="New profile name"
            onInput={(e) => setNewName((e.currentTarget as HTMLInputElement).value)}
            data-testid="profile-name"
          />
          <button class="btn primary" type="submit" data-testid="save-profile">
            Save as
          </button>
        </form>
      </Panel>
      {overwriting && (
        <ConfirmDialog
          title={`Replace ${overwriting}?`}
          text={`A profile called ${overwriting} exists. Saving replaces its settings with the current ones.`}
          confirm="Replace"
          onCancel={() => setOverwriting(null)}
          onConfirm={() => {
            const name = overwriting;
            setOverwriting(null);
            saveAs(name);
          }}
        />
      )}
      {deleting && (
        <ConfirmDialog
          title={`Delete ${deleting}?`}
          text="The profile's settings are removed. The current settings stay as they are."
          confirm="Delete"
          danger
          onCancel={() => setDeleting(null)}
          onConfirm={() => {
            const name = deleting;
            const wasActive = active;
            setDeleting(null);
            // Deleting the active profile makes another one active: take the settings again.
            void run(
              () => api.profileDelete(name),
              (l) => {
                setListing(l);
                setNote(deletedNote(name, wasActive, l));
                void api.getSettings().then(adoptSettings, () => undefined);
              },
            );
          }}
        />
      )}
    </div>
  );
}
