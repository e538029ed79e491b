import { describe, expect, it } from 'vitest';
import type { HotkeyStatus } from '../../src/api/types';
import { captureKey, duplicateHotkeys, saveClipHint, takesATypingKey, type KeyPress } from '../../src/lib/hotkey';

const press = (code: string, mods: Partial<KeyPress> = {}, key = ''): KeyPress => ({
  code,
  key,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...mods,
});

describe('hotkey capture', () => {
  it.each([
    ['a function key alone', press('F9'), { kind: 'combo', combo: 'F9' }],
    ['Alt with a function key', press('F8', { altKey: true }), { kind: 'combo', combo: 'Alt+F8' }],
    [
      'modifiers in a fixed order',
      press('KeyS', { shiftKey: true, ctrlKey: true, altKey: true, metaKey: true }),
      { kind: 'combo', combo: 'Ctrl+Alt+Shift+Super+S' },
    ],
    [
      'a letter by its position, not the typed character',
      press('KeyQ', { shiftKey: true }, 'Q'),
      { kind: 'combo', combo: 'Shift+Q' },
    ],
    ['a digit', press('Digit5', { ctrlKey: true }, '%'), { kind: 'combo', combo: 'Ctrl+5' }],
    ['a numpad digit', press('Numpad5', { altKey: true }), { kind: 'combo', combo: 'Alt+Numpad5' }],
    ['an arrow', press('ArrowUp', { ctrlKey: true }), { kind: 'combo', combo: 'Ctrl+Up' }],
    ['F24 is the last function key', press('F24'), { kind: 'combo', combo: 'F24' }],
    ['F25 has no name', press('F25'), { kind: 'pending', modifiers: '' }],
    [
      'a modifier alone waits',
      press('ControlLeft', { ctrlKey: true }, 'Control'),
      { kind: 'pending', modifiers: 'Ctrl' },
    ],
    [
      'two modifiers wait',
      press('ShiftLeft', { ctrlKey: true, shiftKey: true }, 'Shift'),
      { kind: 'pending', modifiers: 'Ctrl+Shift' },
    ],
    ['Escape cancels', press('Escape'), { kind: 'cancel' }],
    [
      'Escape with a modifier is a combination',
      press('Escape', { ctrlKey: true }),
      { kind: 'pending', modifiers: 'Ctrl' },
    ],
    ['Backspace clears', press('Backspace'), { kind: 'clear' }],
    ['Delete clears', press('Delete'), { kind: 'clear' }],
    ['Ctrl+Delete is a combination', press('Delete', { ctrlKey: true }), { kind: 'combo', combo: 'Ctrl+Delete' }],
  ])('%s', (_n, p, want) => {
    expect(captureKey(p)).toEqual(want);
  });

  it('marks a combination used twice on the later action in binding order', () => {
    const dup = duplicateHotkeys({
      recordHotkey: 'Alt+F9',
      toggleBufferHotkey: 'Alt+F8',
      saveClipHotkey: 'alt+f9',
      showHotkey: '',
    });
    expect([...dup]).toEqual(['saveClipHotkey']);
    expect(
      duplicateHotkeys({ recordHotkey: '', toggleBufferHotkey: ' ', saveClipHotkey: 'F9', showHotkey: '' }).size,
    ).toBe(0);
  });
});

describe('save-clip hint', () => {
  const status = (saveClip: string | null, failures: string | null = null): HotkeyStatus => ({
    notice: null,
    failures,
    bound: { recordHotkey: null, toggleBufferHotkey: null, saveClipHotkey: saveClip, showHotkey: null },
  });
  it.each([
    ['before the status is known', 'F9', null, 'Press F9 to save a clip.'],
    ['bound: as the desktop names it', 'F9', status('Ctrl+F9'), 'Press Ctrl+F9 to save a clip.'],
    [
      'held by another running copy',
      'F9',
      status(null, 'F9: another program has already grabbed that combination'),
      'The save-clip hotkey F9 does not work (F9: another program has already grabbed that combination); use the button.',
    ],
    ['none set', '  ', status(null), 'No save-clip hotkey is set; use the button.'],
  ])('%s', (_n, stored, s, want) => {
    expect(saveClipHint(stored, s)).toBe(want);
  });
});

describe('a global hotkey that takes a typing key from every program', () => {
  it.each([
    ['a letter alone', 'A', true],
    ['a digit with Shift only', 'Shift+1', true],
    ['Space alone', 'Space', true],
    ['a letter with Ctrl', 'Ctrl+A', false],
    ['a function key alone', 'F9', false],
    ['Alt with a function key', 'Alt+F8', false],
    ['nothing', '', false],
  ])('%s', (_, combo, takes) => {
    expect(takesATypingKey(combo)).toBe(takes);
  });
});
