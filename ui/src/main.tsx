import { render } from 'preact';
import { Shell } from './Shell';
import { answerQuitRequests } from './quit';
import { scrollbackGc } from './terminal/api';
import { stopLeftoverTerminals } from './terminal/tabs';
import './styles.css';

answerQuitRequests();
// Old scrollback files age out once per start.
scrollbackGc().catch(() => {});
stopLeftoverTerminals();
render(<Shell />, document.getElementById('app')!);
