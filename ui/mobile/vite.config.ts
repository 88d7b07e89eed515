import { createHash } from 'node:crypto';
import { defineConfig, type Plugin } from 'vite';

// The phone page is one file that loads nothing: the built script and styles go inline into
// mobile.html, and the page's policy admits that one script by its digest, so markup that slips
// into the page can never run code.
function singleFile(): Plugin {
  return {
    name: 'quelt-single-file',
    enforce: 'post',
    generateBundle(_options, bundle) {
      const html = Object.values(bundle).find((f) => f.type === 'asset' && f.fileName.endsWith('.html'));
      if (!html || html.type !== 'asset') throw new Error('no html in the build');
      let page = String(html.source);
      let script = '';
      let styles = '';
      for (const [name, file] of Object.entries(bundle)) {
        if (file.type === 'chunk') {
          script += file.code;
          delete bundle[name];
        } else if (name.endsWith('.css')) {
          styles += String(file.source);
          delete bundle[name];
        }
      }
      // Neither may end the inline script early: both escapes mean the same inside strings and regexes.
      script = script.replace(/<\/(script)/gi, '<\\/$1').replace(/<!--/g, '\\x3C!--');
      const digest = createHash('sha256').update(script).digest('base64');
      page = page
        .replace(/<script[^>]*\bsrc="[^"]*"[^>]*><\/script>\s*/g, '')
        .replace(/<link[^>]*\brel="(?:stylesheet|modulepreload)"[^>]*>\s*/g, '')
        .replace('__SCRIPT_DIGEST__', `'sha256-${digest}'`)
        .replace('</head>', () => `<style>${styles.replace(/<\/(style)/gi, '<\\/$1')}</style>\n</head>`)
        .replace('</body>', () => `<script type="module">${script}</script>\n</body>`);
      if (/\b(?:src|href)="(?!#|data:)/.test(page.replace(/<script type="module">[\s\S]*<\/script>/, ''))) {
        throw new Error('the page still refers to a file');
      }
      html.source = page;
    },
  };
}

export default defineConfig({
  base: './',
  plugins: [singleFile()],
  build: {
    target: 'es2022',
    modulePreload: false,
    sourcemap: false,
    reportCompressedSize: false,
    cssCodeSplit: false,
    assetsInlineLimit: 100_000_000,
    rollupOptions: { input: 'mobile.html', output: { codeSplitting: false } },
  },
});
