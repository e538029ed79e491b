// Short notices shown in a corner: what a hotkey did, what went wrong.

export type NoticeTone = 'info' | 'success' | 'warning' | 'error';

export interface Notice {
  id: number;
  tone: NoticeTone;
  text: string;
}

export type NoticeAction =
  | { type: 'push'; tone: NoticeTone; text: string }
  | { type: 'dismiss'; id: number };

export const MAX_NOTICES = 3;

export interface NoticeState {
  nextId: number;
  items: Notice[];
}

export const initialNotices: NoticeState = { nextId: 1, items: [] };

export function noticesReducer(state: NoticeState, action: NoticeAction): NoticeState {
  switch (action.type) {
    case 'push': {
      // The same text again replaces the older copy, so a held key does not fill the corner.
      const rest = state.items.filter((n) => !(n.text === action.text && n.tone === action.tone));
      const items = [...rest, { id: state.nextId, tone: action.tone, text: action.text }].slice(-MAX_NOTICES);
      return { nextId: state.nextId + 1, items };
    }
    case 'dismiss':
      return { ...state, items: state.items.filter((n) => n.id !== action.id) };
  }
}

/** How long a notice stays; problems stay longer so they can be read. */
export function noticeLifetimeMs(tone: NoticeTone): number {
  return tone === 'error' || tone === 'warning' ? 9000 : 4000;
}
