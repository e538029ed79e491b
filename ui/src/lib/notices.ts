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

export interface NoticeState {
  nextId: number;
  items: Notice[];
}

export const initialNotices: NoticeState = { nextId: 1, items: [] };

export function noticesReducer(state: NoticeState, action: NoticeAction): NoticeState {
  switch (action.type) {
    case 'push': {
      const notice: Notice = { id: state.nextId, tone: action.tone, text: action.text };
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
      const rest = state.items.filter((n) => !(n.text === action.text && n.tone === action.tone));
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
