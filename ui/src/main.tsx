import { render } from 'preact';
import { Shell } from './shell';
import { answerQuitRequests } from './quit';
import './styles.css';

answerQuitRequests();
render(<Shell />, document.getElementById('app')!);
