// The administration UI: a single page whose views are chosen by the URL's fragment
// (#/jobs, #/scripts/ID, ...), talking to the service's REST API only.
import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import * as api from './api.js';
import { LoginPage } from './pages/login.jsx';
import { JobsPage, JobPage, StartJobPage } from './pages/jobs.jsx';
import { ScriptsPage, ScriptEditPage } from './pages/scripts.jsx';
import { CronPage } from './pages/cron.jsx';
import { ApiKeysPage } from './pages/apikeys.jsx';
import { SecretsPage } from './pages/secrets.jsx';
import { AdminsPage } from './pages/admins.jsx';
import { MonitorPage } from './pages/monitor.jsx';

const NAV = [
  ['jobs', 'Jobs'],
  ['scripts', 'Scripts'],
  ['cron', 'Cron'],
  ['apikeys', 'API keys'],
  ['secrets', 'Secrets'],
  ['admins', 'Administrators'],
  ['monitor', 'Monitoring'],
];

function currentRoute() {
  const parts = location.hash.replace(/^#\/?/, '').split('/').map(decodeURIComponent);
  return parts[0] ? parts : ['jobs'];
}

export function navigate(path) {
  location.hash = `#/${path}`;
}

function View({ route }) {
  const [page, id] = route;
  switch (page) {
    case 'jobs':
      if (id === 'start') return <StartJobPage scriptId={route[2] || ''} />;
      return id ? <JobPage id={id} /> : <JobsPage />;
    case 'scripts':
      return id ? <ScriptEditPage id={id === 'new' ? '' : id} /> : <ScriptsPage />;
    case 'cron':
      return <CronPage />;
    case 'apikeys':
      return <ApiKeysPage />;
    case 'secrets':
      return <SecretsPage />;
    case 'admins':
      return <AdminsPage />;
    case 'monitor':
      return <MonitorPage />;
    default:
      return (
        <section>
          <h1>Page not found</h1>
          <p>There is no page "{page}". <a href="#/jobs">Go to the jobs</a>.</p>
        </section>
      );
  }
}

function App() {
  const [route, setRoute] = useState(currentRoute());
  const [loggedIn, setLoggedIn] = useState(api.hasToken());
  const [message, setMessage] = useState('');

  useEffect(() => {
    const onHash = () => setRoute(currentRoute());
    addEventListener('hashchange', onHash);
    api.setSessionEndHandler((text) => {
      setMessage(text);
      setLoggedIn(false);
    });
    return () => removeEventListener('hashchange', onHash);
  }, []);

  // The token's own expiry ends the session even while no call is made.
  useEffect(() => {
    if (!loggedIn) return undefined;
    const exp = api.tokenExpiry();
    if (!exp) return undefined;
    const check = () => {
      if (Date.now() / 1000 >= exp) {
        api.setToken('');
        setMessage('Your session has expired. Please log in again.');
        setLoggedIn(false);
      }
    };
    const timer = setInterval(check, 5000);
    check();
    return () => clearInterval(timer);
  }, [loggedIn]);

  if (!loggedIn) {
    return (
      <LoginPage
        message={message}
        onLoggedIn={() => {
          setMessage('');
          setLoggedIn(true);
        }}
      />
    );
  }

  const logout = async () => {
    let text = 'You have logged out.';
    try {
      await api.logout();
    } catch (e) {
      text = `Logged out here, but the service did not confirm it: ${e.message}`;
    }
    setMessage(text);
    setLoggedIn(false);
  };

  return (
    <>
      <a class="skip" href="#main" onClick={(e) => {
        e.preventDefault();
        document.getElementById('main').focus();
      }}>Skip to content</a>
      <header class="top">
        <span class="brand">Ombrix</span>
        <nav aria-label="Main">
          <ul>
            {NAV.map(([key, label]) => (
              <li key={key}>
                <a href={`#/${key}`} aria-current={route[0] === key ? 'page' : undefined}>{label}</a>
              </li>
            ))}
          </ul>
        </nav>
        <span class="user">
          <span class="who">{api.tokenUser()}</span>
          <button type="button" onClick={logout}>Log out</button>
        </span>
      </header>
      <main id="main" tabIndex={-1}>
        <View route={route} key={route.join('/')} />
      </main>
    </>
  );
}

render(<App />, document.getElementById('app'));
