// The clip's own sound, the music laid under it, and the fades.
import { useState } from 'preact/hooks';
import { errorText, mediaUrl } from '../../api/bridge';
import { api } from '../../api/commands';
import { ErrorLine, Panel } from '../../components/common';
import { fadesWarning, MAX_FADE, type EditAction, type EditState } from '../../lib/edit';
import { formatPercent } from '../../lib/format';
import { useReleasingMediaRef } from '../../lib/hooks';
import { TimeInput } from './TimeInput';

export type FadeField = 'fadeInSec' | 'fadeOutSec';

export function SoundPanel({
  edit,
  fadeNote,
  onFade,
  dispatch,
}: {
  edit: EditState;
  fadeNote: string | null;
  onFade: (which: FadeField, text: string) => void;
  dispatch: (a: EditAction) => void;
}) {
  const [musicError, setMusicError] = useState<string | null>(null);
  const musicRef = useReleasingMediaRef<HTMLAudioElement>();
  const pickMusic = async () => {
    setMusicError(null);
    try {
      const m = await api.pickMusic();
      if (m) dispatch({ type: 'music', music: m });
    } catch (e) {
      setMusicError(errorText(e));
    }
  };
  const fadesOverlap = fadesWarning(edit);
  return (
    <Panel title="Sound and fades" label="Sound and fades">
      <label class="field">
        <span class="label">Clip sound {formatPercent(edit.originalVolume)}</span>
        <input
          type="range"
          min={0}
          max={2}
          step={0.05}
          value={edit.originalVolume}
          onInput={(e) => dispatch({ type: 'volume', value: Number((e.currentTarget as HTMLInputElement).value) })}
          aria-label="Clip sound volume"
        />
      </label>
      <div class="field">
        <span class="label">Music</span>
        {edit.music ? (
          <>
            <span class="row">
              <span data-testid="music-name">{edit.music.name}</span>
              <button class="btn small" onClick={() => void pickMusic()}>
                Change
              </button>
              <button class="btn ghost small" onClick={() => dispatch({ type: 'music', music: null })}>
                Remove
              </button>
            </span>
            <audio
              ref={musicRef}
              src={mediaUrl(edit.music.path)}
              controls
              preload="metadata"
              aria-label="Music preview"
              style={{ width: '100%' }}
            />
            <label class="field">
              <span class="label">Music volume {formatPercent(edit.music.volume)}</span>
              <input
                type="range"
                min={0}
                max={2}
                step={0.05}
                value={edit.music.volume}
                onInput={(e) =>
                  dispatch({ type: 'musicVolume', value: Number((e.currentTarget as HTMLInputElement).value) })
                }
                aria-label="Music volume"
              />
            </label>
          </>
        ) : (
          <span>
            <button class="btn small" onClick={() => void pickMusic()} data-testid="pick-music">
              Choose music…
            </button>
          </span>
        )}
        <ErrorLine text={musicError} testId="music-error" />
      </div>
      <div class="row">
        <label class="field">
          <span class="label">Fade in (s)</span>
          <TimeInput
            label="Fade in in seconds"
            max={MAX_FADE}
            step={0.5}
            value={edit.fadeInSec}
            onCommit={(_v, text) => onFade('fadeInSec', text)}
            corrected={!!fadeNote?.startsWith('Fade in')}
            describedBy="fade-note"
          />
        </label>
        <label class="field">
          <span class="label">Fade out (s)</span>
          <TimeInput
            label="Fade out in seconds"
            max={MAX_FADE}
            step={0.5}
            value={edit.fadeOutSec}
            onCommit={(_v, text) => onFade('fadeOutSec', text)}
            corrected={!!fadeNote?.startsWith('Fade out')}
            describedBy="fade-note"
          />
        </label>
      </div>
      <p class="field-note lines-2" id="fade-note" data-testid="fade-note" role="status">
        {fadeNote}
        {fadeNote && fadesOverlap ? ' ' : ''}
        {fadesOverlap}
      </p>
    </Panel>
  );
}
