import { snippetParts } from './api';

// A vault snippet with its matches marked, built from text nodes only.
export function Snippet({ html }: { html: string }) {
  return (
    <span class="snippet">
      {snippetParts(html).map((p, i) => (p.marked ? <mark key={i}>{p.text}</mark> : p.text))}
    </span>
  );
}
