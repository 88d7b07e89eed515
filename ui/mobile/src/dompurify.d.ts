// The pinned purifier ships without types; this is the one call the page makes.
declare module 'dompurify' {
  const DOMPurify: { sanitize(html: string, config?: Record<string, unknown>): string };
  export default DOMPurify;
}
