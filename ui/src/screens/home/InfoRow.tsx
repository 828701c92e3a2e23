import type { ReactNode } from 'react';
import { ChevronIcon } from '../../shared/icons';

/** A full-width row: leading icon, a label over a value, and an arrow when it leads somewhere. */
export function InfoRow({ leading, label, value, onPress }: {
  leading: ReactNode;
  label: string;
  value: string;
  /** Without an action the row is disabled and shows no arrow. */
  onPress?: () => void;
}) {
  const shown = value === '' ? '—' : value;
  return (
    <button type="button" className="info-row" aria-label={`${label}: ${shown}`} disabled={!onPress} onClick={onPress}>
      <span className="info-row-leading">{leading}</span>
      <span className="info-row-text">
        <span className="info-row-label">{label}</span>
        <span className="info-row-value">{shown}</span>
      </span>
      {onPress && <ChevronIcon size={16} />}
    </button>
  );
}
