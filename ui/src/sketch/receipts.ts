// The receipt of the last publish of each server and folder name, kept in local storage: the
// backend stores none, and without it the publish can never be revoked.

export interface KeptReceipt {
  serverId: string;
  slug: string;
  receipt: string;
  publicUrl: string;
}

const KEY = 'quelt.prototypeReceipts';

function readAll(): KeptReceipt[] {
  try {
    const value: unknown = JSON.parse(localStorage.getItem(KEY) ?? '[]');
    return Array.isArray(value)
      ? value.filter((r): r is KeptReceipt => typeof r?.serverId === 'string' && typeof r?.slug === 'string' && typeof r?.receipt === 'string')
      : [];
  } catch {
    return [];
  }
}

function writeAll(list: KeptReceipt[]): void {
  try {
    localStorage.setItem(KEY, JSON.stringify(list));
  } catch {
    // Storage refused: the receipt is still on screen for this visit.
  }
}

export function keptReceipt(serverId: string, slug: string): KeptReceipt | null {
  return readAll().find((r) => r.serverId === serverId && r.slug === slug) ?? null;
}

export function keepReceipt(kept: KeptReceipt): void {
  writeAll([...readAll().filter((r) => !(r.serverId === kept.serverId && r.slug === kept.slug)), kept]);
}

export function forgetReceipt(serverId: string, slug: string): void {
  writeAll(readAll().filter((r) => !(r.serverId === serverId && r.slug === slug)));
}

// A publish whose lock could not be released still names its receipt and address in the message.
export function receiptInMessage(message: string): { receipt: string; publicUrl: string } | null {
  const found = /；回执: ([^；]+)；地址: (.*)$/.exec(message);
  return found ? { receipt: found[1], publicUrl: found[2] } : null;
}
