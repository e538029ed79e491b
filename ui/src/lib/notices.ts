// Short notices shown in a corner: what a hotkey did, what went wrong.

export type NoticeTone = 'info' | 'success' | 'warning' | 'error';

export interface Notice {
  id: number;
  tone: NoticeTone;
  text: string;
  /** Notices of one piece of work share a key: a newer one takes the older one's place. */
  key?: string;
  /** Work still under way: the notice stays until its outcome replaces it. */
  pending?: boolean;
}

export interface NoticeOptions {
  key?: string;
  pending?: boolean;
}

export type NoticeAction =
  | ({ type: 'push'; tone: NoticeTone; text: string } & NoticeOptions)
  | { type: 'dismiss'; id: number }
  | { type: 'dismissKey'; key: string };

export const MAX_NOTICES = 3;

/**
 * Every notice in one style: it begins with a capital letter and, when it is one sentence,
 * ends without a full stop (the back end's refusals are lower case: "the replay buffer is
 * not running").
 */
export function noticeText(text: string): string {
  let t = text.trim();
  if (!t) return t;
  t = t[0].toUpperCase() + t.slice(1);
  if (t.endsWith('.') && !t.endsWith('..') && !t.slice(0, -1).includes('. ')) t = t.slice(0, -1);
  return t;
}

/**
 * How a back-end error text is shown as a notice: a failure (something was tried and went
 * wrong) is an error; a refusal of a request that cannot be served now ("the replay buffer
 * is not running", "a clip is already being saved") is a warning.
 */
export function refusalTone(text: string): NoticeTone {
  const t = text.trim();
  if (/^(could not|failed|ffmpeg failed)/i.test(t) || /\bfailed\b/i.test(t)) return 'error';
  // The capture engine's errors reach the page as their variant names.
  if (/^[A-Z][A-Za-z0-9]+$/.test(t)) return 'error';
  return 'warning';
}

export interface NoticeState {
  nextId: number;
  items: Notice[];
}

export const initialNotices: NoticeState = { nextId: 1, items: [] };

export function noticesReducer(state: NoticeState, action: NoticeAction): NoticeState {
  switch (action.type) {
    case 'push': {
      const notice: Notice = { id: state.nextId, tone: action.tone, text: noticeText(action.text) };
      if (action.key) notice.key = action.key;
      if (action.pending) notice.pending = true;
      const keyed = action.key ? state.items.findIndex((n) => n.key === action.key) : -1;
      if (keyed >= 0) {
        // The outcome stands where its "under way" notice stood.
        const items = state.items.slice();
        items[keyed] = notice;
        return { nextId: state.nextId + 1, items };
      }
      // The same text again replaces the older copy, so a held key does not fill the corner.
      const rest = state.items.filter((n) => !(n.text === notice.text && n.tone === notice.tone));
      return { nextId: state.nextId + 1, items: [...rest, notice].slice(-MAX_NOTICES) };
    }
    case 'dismiss':
      return { ...state, items: state.items.filter((n) => n.id !== action.id) };
    case 'dismissKey':
      return { ...state, items: state.items.filter((n) => n.key !== action.key) };
  }
}

/** How long a notice stays; problems stay longer so they can be read, work under way until it ends. */
export function noticeLifetimeMs(tone: NoticeTone, pending = false): number {
  if (pending) return 60000;
  return tone === 'error' || tone === 'warning' ? 9000 : 4000;
}
