import { useRef, type KeyboardEvent } from 'react';
import { useI18n } from '../shared/i18n/I18n';
import { GearIcon, HomeIcon, ServersIcon, TicketIcon } from '../shared/icons';
import type { TabId } from '../shared/types';
import { TABS } from '../shared/types';

const ICONS: Record<TabId, () => React.JSX.Element> = {
  home: () => <HomeIcon size={22} />,
  vouchers: () => <TicketIcon size={22} />,
  servers: () => <ServersIcon size={22} />,
  settings: () => <GearIcon size={22} />,
};

export const tabId = (tab: TabId) => `tab-${tab}`;
export const PANEL_ID = 'tab-panel';

/**
 * The tab bar as a real tab list: only the selected tab is in the Tab order;
 * the arrow keys, Home and End move to another tab and show it at once.
 */
export function TabBar({ current, onSelect }: { current: TabId; onSelect: (tab: TabId) => void }) {
  const { t } = useI18n();
  const buttons = useRef(new Map<TabId, HTMLButtonElement>());

  const onKeyDown = (e: KeyboardEvent) => {
    const at = TABS.indexOf(current);
    let next: number;
    if (e.key === 'ArrowRight') next = (at + 1) % TABS.length;
    else if (e.key === 'ArrowLeft') next = (at - 1 + TABS.length) % TABS.length;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = TABS.length - 1;
    else return;
    e.preventDefault();
    onSelect(TABS[next]);
    buttons.current.get(TABS[next])?.focus();
  };

  return (
    <div className="tab-bar" role="tablist" onKeyDown={onKeyDown}>
      {TABS.map((tab) => (
        <button
          key={tab}
          ref={(el) => {
            if (el) buttons.current.set(tab, el);
            else buttons.current.delete(tab);
          }}
          id={tabId(tab)}
          type="button"
          role="tab"
          aria-selected={tab === current}
          aria-controls={PANEL_ID}
          tabIndex={tab === current ? 0 : -1}
          className={tab === current ? 'tab tab-active' : 'tab'}
          onClick={() => onSelect(tab)}
        >
          {ICONS[tab]()}
          <span className="tab-label">{t(`tab_${tab}`)}</span>
        </button>
      ))}
    </div>
  );
}
