// Logging in; on a fresh installation, creating the first administrator instead.
import { useEffect, useRef, useState } from 'preact/hooks';
import * as api from '../api.js';
import { ErrorText } from '../components.jsx';

export function LoginPage({ message, onLoggedIn }) {
  const [user, setUser] = useState('');
  const [pass, setPass] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [initialised, setInitialised] = useState(true);
  const first = useRef(null);

  useEffect(() => {
    if (first.current) first.current.focus();
    api.call('GET', '/init', undefined, { auth: 'none' })
      .then((r) => setInitialised(r.data.initialized !== false))
      .catch((e) => setError(e.message));
  }, []);

  const submit = async (e) => {
    e.preventDefault();
    setError('');
    if (!user || !pass) {
      setError('Enter both the user name and the password.');
      return;
    }
    setBusy(true);
    try {
      if (!initialised) {
        await api.call('POST', '/init', { user, pass }, { auth: 'none' });
      }
      await api.login(user, pass);
      setPass('');
      onLoggedIn();
    } catch (err) {
      setError(err.message);
    } finally {
      setBusy(false);
    }
  };

  return (
    <main class="login" id="main">
      <form onSubmit={submit} aria-labelledby="login-title" novalidate>
        <h1 id="login-title">{initialised ? 'Log in to Ombrix' : 'Set up Ombrix'}</h1>
        {message && <p class="alert info" role="status" id="session-message">{message}</p>}
        {!initialised && (
          <p>This service has no administrator yet. Choose the first administrator's user name and password.</p>
        )}
        <label>
          User name
          <input name="user" autocomplete="username" ref={first} value={user} maxLength={64}
            onInput={(e) => setUser(e.currentTarget.value)} />
        </label>
        <label>
          Password
          <input name="pass" type="password" autocomplete={initialised ? 'current-password' : 'new-password'}
            value={pass} maxLength={64} onInput={(e) => setPass(e.currentTarget.value)} />
        </label>
        <ErrorText error={error} />
        <button type="submit" class="primary" disabled={busy}>
          {initialised ? 'Log in' : 'Create administrator and log in'}
        </button>
      </form>
    </main>
  );
}
