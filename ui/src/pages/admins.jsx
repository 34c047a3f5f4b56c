// Administrators: list, create, change a password, delete (never the last one).
import { useState } from 'preact/hooks';
import * as api from '../api.js';
import {
  ConfirmButton, ErrorText, Notice, PageTitle, ReplaceValue, TableWrap, useLoad, usePageStatus,
} from '../components.jsx';

export function AdminsPage() {
  const admins = useLoad(() => api.get('/v1/adm/administrators'), []);
  const [user, setUser] = useState('');
  const [pass, setPass] = useState('');
  const { error, notice, setError, changed, attempt } = usePageStatus(admins);

  const create = async (e) => {
    e.preventDefault();
    if (!user || !pass) return setError('Enter a user name and a password (1 to 64 characters each).');
    const created = await attempt(async () => {
      await api.post('/v1/adm/administrators', { user, pass });
      return `Administrator ${user} created.`;
    });
    if (created) {
      setUser('');
      setPass('');
    }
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
                  <ReplaceValue openLabel="Change password" fieldLabel={`New password for ${a.user}`} maxLength={64}
                    emptyMessage="Enter the new password." onDone={changed} onError={setError} save={async (pass) => {
                      await api.put(`/v1/adm/administrators/${api.seg(a.user)}`, { user: a.user, pass });
                      return `Password of ${a.user} changed.`;
                    }} />
                  <ConfirmButton label="Delete" question={`Delete administrator ${a.user}?`} onConfirm={() => attempt(async () => {
                    await api.del(`/v1/adm/administrators/${api.seg(a.user)}`);
                    return `Administrator ${a.user} deleted.`;
                  })} />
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
