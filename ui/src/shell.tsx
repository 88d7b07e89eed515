import { useEffect, useState } from 'preact/hooks';
import { errorText, invoke } from './bridge';

interface ProjectEntry {
  path: string;
  name?: string;
}

interface Config {
  projects?: ProjectEntry[];
}

type Loaded =
  | { state: 'loading' }
  | { state: 'ready'; config: Config }
  | { state: 'failed'; error: string };

// The window's frame: projects on the left, the work area, a status bar.
export function Shell() {
  const [loaded, setLoaded] = useState<Loaded>({ state: 'loading' });

  useEffect(() => {
    let alive = true;
    invoke<Config>('get_config').then(
      (config) => alive && setLoaded({ state: 'ready', config }),
      (error) => alive && setLoaded({ state: 'failed', error: errorText(error) }),
    );
    return () => {
      alive = false;
    };
  }, []);

  const projects = loaded.state === 'ready' ? loaded.config.projects ?? [] : [];

  return (
    <div class="shell">
      <aside class="sidebar" aria-label="项目">
        <h2 class="sidebar-title">项目</h2>
        {loaded.state === 'ready' && projects.length === 0 && <p class="muted">暂无项目</p>}
        <ul class="project-list">
          {projects.map((p) => (
            <li key={p.path} class="project" title={p.path}>
              {p.name || p.path}
            </li>
          ))}
        </ul>
      </aside>
      <main class="main-area">
        {loaded.state === 'failed' && (
          <div class="error" role="alert">
            {loaded.error}
          </div>
        )}
      </main>
      <footer class="status-bar" role="status">
        {loaded.state === 'loading' && '正在加载配置…'}
        {loaded.state === 'ready' && '配置已加载'}
        {loaded.state === 'failed' && '配置加载失败'}
      </footer>
    </div>
  );
}
