import { render } from 'preact';
import { Shell } from './Shell';
import { answerQuitRequests } from './quit';
import { scrollbackGc } from './terminal/api';
import './styles.css';

answerQuitRequests();
// Old scrollback files age out once per start.
scrollbackGc().catch(() => {});
render(<Shell />, document.getElementById('app')!);
