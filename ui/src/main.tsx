import { render } from 'preact';
import { requestStartupConfig } from './api';
import { TerminalView } from './pages';
import { Shell } from './Shell';
import { followMobileRequests } from './mobile/inbound';
import { publishToPhones } from './mobile/publish';
import { followPicks } from './preview/picks';
import { answerQuitRequests } from './quit';
import { scrollbackGc } from './terminal/api';
import { restoreTerminalTabs } from './terminal/tabs';
import './styles.css';

// The backend's requests are heard from the first answer on; the first screen's configuration is
// the first call.
answerQuitRequests();
followPicks();
const config = requestStartupConfig();
restoreTerminalTabs();
publishToPhones();
followMobileRequests();
render(<Shell />, document.getElementById('app')!);
// Once the first screen has what it needs: old scrollback files age out (once per start), and
// the terminal's code is fetched before the first tab asks for it.
const afterFirstScreen = () => {
  scrollbackGc().catch(() => {});
  TerminalView.preload().catch(() => {});
};
config.then(afterFirstScreen, afterFirstScreen);
