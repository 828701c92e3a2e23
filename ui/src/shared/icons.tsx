// Line drawings used across the page. All are decorative (aria-hidden): the
// text next to them carries the meaning.

import type { ReactNode } from 'react';

interface IconProps {
  size?: number;
  color?: string;
}

function Svg({ size = 22, children, fill = 'none', color = 'currentColor', strokeWidth = 1.8 }: {
  size?: number;
  children: ReactNode;
  fill?: string;
  color?: string;
  strokeWidth?: number;
}) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill={fill}
      stroke={color}
      strokeWidth={strokeWidth}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

export function HomeIcon({ size }: IconProps) {
  return (
    <Svg size={size}>
      <path d="M3 11.5 12 4l9 7.5" />
      <path d="M5.5 10v9.5h13V10" />
      <path d="M10 19.5v-5h4v5" />
    </Svg>
  );
}

export function TicketIcon({ size }: IconProps) {
  return (
    <Svg size={size}>
      <path d="M3 7.5a1.5 1.5 0 0 1 1.5-1.5h15A1.5 1.5 0 0 1 21 7.5V10a2 2 0 0 0 0 4v2.5a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 16.5V14a2 2 0 0 0 0-4z" />
      <path d="M9 6v12" />
      <path d="M12.5 9v6" />
      <path d="M15.5 9v6" />
    </Svg>
  );
}

export function ServersIcon({ size }: IconProps) {
  return (
    <Svg size={size}>
      <rect x="3.5" y="4" width="17" height="6.5" rx="1.5" />
      <rect x="3.5" y="13.5" width="17" height="6.5" rx="1.5" />
      <circle cx="7.5" cy="7.25" r="0.9" fill="currentColor" />
      <circle cx="7.5" cy="16.75" r="0.9" fill="currentColor" />
    </Svg>
  );
}

export function GearIcon({ size }: IconProps) {
  return (
    <Svg size={size}>
      <circle cx="12" cy="12" r="3" />
      <path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z" />
    </Svg>
  );
}

export function ShieldIcon({ size = 24, color, opacity }: IconProps & { opacity: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" focusable="false" style={{ opacity }}>
      <path d="M12 2 4 5v6c0 5 3.4 9.4 8 11 4.6-1.6 8-6 8-11V5z" fill={color} />
    </svg>
  );
}

/** A vertical stroke from the top centre to the middle and an arc of radius 20 open at the top. */
export function PowerIcon({ size = 64 }: IconProps) {
  return (
    <svg width={size} height={size} viewBox="0 0 64 64" fill="none" stroke="#fff" strokeWidth={5} strokeLinecap="round" aria-hidden="true" focusable="false">
      <path d="M32 8v24" />
      <path d="M46.14 17.86a20 20 0 1 1-28.28 0" />
    </svg>
  );
}

export function ClockIcon({ size = 20 }: IconProps) {
  return (
    <Svg size={size} color="#888">
      <circle cx="12" cy="12" r="8.5" />
      <path d="M12 7.5V12l3 2" />
    </Svg>
  );
}

export function PinIcon({ size = 20 }: IconProps) {
  return (
    <Svg size={size} color="#888">
      <path d="M12 21s-6.5-6-6.5-11a6.5 6.5 0 0 1 13 0c0 5-6.5 11-6.5 11z" />
      <circle cx="12" cy="10" r="2.3" />
    </Svg>
  );
}

export function ChevronIcon({ size = 16 }: IconProps) {
  return (
    <Svg size={size} color="#555" strokeWidth={2}>
      <path d="M9 5l7 7-7 7" />
    </Svg>
  );
}

/** Check mark: a circle of radius 9 (stroke 1.5) with a tick inside (stroke 1.8). */
export function CheckIcon({ size = 20, color = 'var(--accent)' }: IconProps) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke={color} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" focusable="false">
      <circle cx="12" cy="12" r="9" strokeWidth={1.5} />
      <path d="M8 12.3l2.7 2.7L16.2 9.5" strokeWidth={1.8} />
    </svg>
  );
}
