import { useState } from 'react';

// Flags come with the page (flags/CC.svg beside the document, so from the
// app's own origin and no third party learns who opens Servers). A build
// setting, VITE_FLAG_BASE_URL, may name an outside flag service instead,
// whose images live at /CC/shiny/64.png.
export const FLAG_BASE_URL: string = (import.meta.env.VITE_FLAG_BASE_URL ?? '').trim().replace(/\/+$/, '');

/** The badge's code: trimmed, upper case, first two characters. */
export function flagCode(country: unknown): string {
  if (typeof country !== 'string') return '';
  return Array.from(country.trim().toUpperCase()).slice(0, 2).join('');
}

export function flagUrl(code: string, base: string = FLAG_BASE_URL): string {
  if (base === '') return `./flags/${encodeURIComponent(code)}.svg`;
  return `${base}/${encodeURIComponent(code)}/shiny/64.png`;
}

/** A country badge: the flag image, or its letters when there is no code or the image failed. */
export function FlagBadge({ country, size = 32 }: { country: unknown; size?: number }) {
  const code = flagCode(country);
  // Once the image has failed, the badge shows letters for the rest of its life.
  const [failed, setFailed] = useState(false);
  const showImage = code !== '' && !failed;
  return (
    <span className="flag-badge" style={{ width: size, height: size }}>
      {showImage ? (
        <img
          src={flagUrl(code)}
          alt={code}
          width={size}
          height={size}
          referrerPolicy="no-referrer"
          onError={() => setFailed(true)}
        />
      ) : (
        <span className="flag-badge-letters" style={{ fontSize: Math.round(size * 0.4) }}>
          {code === '' ? '??' : code}
        </span>
      )}
    </span>
  );
}
