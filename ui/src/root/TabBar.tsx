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

export function TabBar({ current, onSelect }: { current: TabId; onSelect: (tab: TabId) => void }) {
  const { t } = useI18n();
  return (
    <nav className="tab-bar" role="tablist">
      {TABS.map((tab) => (
        <button
          key={tab}
          type="button"
          role="tab"
          aria-selected={tab === current}
          className={tab === current ? 'tab tab-active' : 'tab'}
          onClick={() => onSelect(tab)}
        >
          {ICONS[tab]()}
          <span className="tab-label">{t(`tab_${tab}`)}</span>
        </button>
      ))}
    </nav>
  );
}
