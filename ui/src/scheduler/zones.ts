// Time zones as the editor offers and shows them.

// The zone this machine runs in; UTC when the engine will not say.
export function localZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
  } catch {
    return 'UTC';
  }
}

// The IANA names the engine knows, offered while typing; the backend has the last word on a name.
export function knownZones(): string[] {
  const intl = Intl as unknown as { supportedValuesOf?: (key: string) => string[] };
  try {
    const zones = intl.supportedValuesOf?.('timeZone') ?? [];
    return zones.includes('UTC') ? zones : ['UTC', ...zones];
  } catch {
    return ['UTC'];
  }
}

const pad2 = (n: number) => String(n).padStart(2, '0');

// "2026-01-11 09:30" on the wall clock of `zone`; null when the engine does not know the zone.
export function formatInZone(ms: number, zone: string): string | null {
  try {
    const parts = new Intl.DateTimeFormat('en-US', {
      timeZone: zone,
      year: 'numeric',
      month: 'numeric',
      day: 'numeric',
      hour: 'numeric',
      minute: 'numeric',
      hourCycle: 'h23',
    }).formatToParts(new Date(ms));
    const part = (type: string) => Number(parts.find((p) => p.type === type)?.value ?? 0);
    return `${part('year')}-${pad2(part('month'))}-${pad2(part('day'))} ${pad2(part('hour'))}:${pad2(part('minute'))}`;
  } catch {
    return null;
  }
}
