// Administrators: list, create, change a password, delete (never the last one).
import { useState } from 'preact/hooks';
import * as api from '../api.js';
import { ConfirmButton, ErrorText, Notice, PageTitle, TableWrap, useLoad } from '../components.jsx';

function ChangePassword({ user, onDone, onError }) {
  const [open, setOpen] = useState(false);
  const [pass, setPass] = useState('');
  if (!open) return <button type="button" onClick={() => setOpen(true)}>Change password</button>;
  const save = async (e) => {
    e.preventDefault();
    if (!pass) return onError('Enter the new password.');
    try {
      await api.put(`/v1/adm/administrators/${api.seg(user)}`, { user, pass });
      setPass('');
      setOpen(false);
      onDone(`Password of ${user} changed.`);
    } catch (err) {
      onError(err.message);
    }
  };
  return (
    <form onSubmit={save} class="inline-form">
      <label>New password for {user}
        <input type="password" autocomplete="new-password" maxLength={64} value={pass}
          onInput={(e) => setPass(e.currentTarget.value)} /></label>
      <button type="submit" class="primary">Save</button>
      <button type="button" onClick={() => { setPass(''); setOpen(false); }}>Cancel</button>
    </form>
  );
}

export function AdminsPage() {
  const admins = useLoad(() => api.get('/v1/adm/administrators'), []);
  const [user, setUser] = useState('');
  const [pass, setPass] = useState('');
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');

  const create = async (e) => {
    e.preventDefault();
    setError('');
    setNotice('');
    if (!user || !pass) return setError('Enter a user name and a password (1 to 64 characters each).');
    try {
      await api.post('/v1/adm/administrators', { user, pass });
      setNotice(`Administrator ${user} created.`);
      setUser('');
      setPass('');
      admins.reload();
    } catch (err) {
      setError(err.message);
    }
  };
  const changed = (text) => {
    setError('');
    setNotice(text);
    admins.reload();
  };

  return (
    <section>
      <PageTitle>Administrators</PageTitle>
      <Notice text={notice} />
      <ErrorText error={error || admins.error} />
      <TableWrap label="Administrators">
        <table class="list">
          <thead><tr><th scope="col">User name</th><th scope="col">Actions</th></tr></thead>
          <tbody>
            {(admins.data || []).map((a) => (
              <tr key={a.user}>
                <td>{a.user}{a.user === api.tokenUser() ? ' (you)' : ''}</td>
                <td class="actions">
                  <ChangePassword user={a.user} onDone={changed} onError={setError} />
                  <ConfirmButton label="Delete" question={`Delete administrator ${a.user}?`} onConfirm={async () => {
                    try {
                      await api.del(`/v1/adm/administrators/${api.seg(a.user)}`);
                      changed(`Administrator ${a.user} deleted.`);
                    } catch (err) {
                      setError(err.message);
                    }
                  }} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </TableWrap>
      <h2>New administrator</h2>
      <form class="stack" onSubmit={create}>
        <label>User name<input name="adminUser" maxLength={64} autocomplete="off" value={user}
          onInput={(e) => setUser(e.currentTarget.value)} /></label>
        <label>Password<input name="adminPass" type="password" maxLength={64} autocomplete="new-password" value={pass}
          onInput={(e) => setPass(e.currentTarget.value)} /></label>
        <button type="submit" class="primary">Create administrator</button>
      </form>
    </section>
  );
}
