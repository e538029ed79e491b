// The notices in the side bar. Posting one is a context of its own that never changes, so the
// screens that post notices do not render again when one comes or goes.
import { useCallback, useMemo, useReducer } from 'preact/hooks';
import { initialNotices, noticesReducer, type Notice, type NoticeOptions, type NoticeTone } from '../lib/notices';
import { areaContext } from './context';

export type Notify = (tone: NoticeTone, text: string, options?: NoticeOptions) => void;

export interface NoticeList {
  notices: Notice[];
  dismiss: (id: number) => void;
}

export const [NoticeListContext, useNoticeList] = areaContext<NoticeList>('useNoticeList');
export const [NotifyContext, useNotify] = areaContext<Notify>('useNotify');

export function useNoticesArea(): { list: NoticeList; notify: Notify; dismissKey: (key: string) => void } {
  const [state, dispatch] = useReducer(noticesReducer, initialNotices);
  const notify = useCallback<Notify>((tone, text, options) => dispatch({ type: 'push', tone, text, ...options }), []);
  const dismiss = useCallback((id: number) => dispatch({ type: 'dismiss', id }), []);
  const dismissKey = useCallback((key: string) => dispatch({ type: 'dismissKey', key }), []);
  const list = useMemo(() => ({ notices: state.items, dismiss }), [state.items, dismiss]);
  return { list, notify, dismissKey };
}
