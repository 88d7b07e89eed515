import { useConfig } from '../state/config';
import { useCurrentProject } from '../state/project';
import './projects.css';

// What the project page shows before a project is picked: the one next step.
export function NoProject() {
  const config = useConfig();
  const project = useCurrentProject();
  if (!config || project !== null) return null;
  const text =
    config.projects.length === 0
      ? '点击左侧「添加项目」选择一个文件夹，即可在这里浏览文件、启动智能体终端。'
      : '在左侧选择一个项目，即可在这里浏览文件、启动智能体终端。';
  return <p class="empty-state">{text}</p>;
}
