// Named secrets: their values can be set and replaced but are never shown again.
import { useState } from 'preact/hooks';
import * as api from '../api.js';
import { ConfirmButton, ErrorText, Notice, PageTitle, TableWrap, useLoad } from '../components.jsx';

function ReplaceSecret({ name, onDone, onError }) {
  const [open, setOpen] = useState(false);
  const [value, setValue] = useState('');
  if (!open) return <button type="button" onClick={() => setOpen(true)}>Replace value</button>;
  const save = async (e) => {
    e.preventDefault();
    try {
      await api.put(`/v1/adm/secrets/${api.seg(name)}`, { name, secret: value });
      setValue('');
      setOpen(false);
      onDone(`The value of ${name} was replaced.`);
    } catch (err) {
      onError(err.message);
    }
  };
  return (
    <form onSubmit={save} class="inline-form">
      <label>
        New value for {name}
        <input type="password" autocomplete="new-password" value={value} onInput={(e) => setValue(e.currentTarget.value)} />
      </label>
      <button type="submit" class="primary">Save</button>
      <button type="button" onClick={() => { setValue(''); setOpen(false); }}>Cancel</button>
    </form>
  );
}

export function SecretsPage() {
  const secrets = useLoad(() => api.get('/v1/adm/secrets'), []);
  const [name, setName] = useState('');
  const [value, setValue] = useState('');
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');

  const create = async (e) => {
    e.preventDefault();
    setError('');
    setNotice('');
    if (!name.trim()) return setError('Enter the secret\'s name.');
    try {
      await api.post('/v1/adm/secrets', { name: name.trim(), secret: value });
      setNotice(`Secret ${name.trim()} stored. Its value will not be shown again.`);
      setName('');
      setValue('');
      secrets.reload();
    } catch (err) {
      setError(err.message);
    }
  };
  const changed = (text) => {
    setError('');
    setNotice(text);
    secrets.reload();
  };

  return (
    <section>
      <PageTitle>Secrets</PageTitle>
      <p class="hint">Scripts read secrets with GetSecret and the client options ending in FromSecret. Values are
        write-only: once stored they are never shown, only replaced.</p>
      <Notice text={notice} />
      <ErrorText error={error || secrets.error} />
      <TableWrap label="Secrets">
        <table class="list">
          <thead><tr><th scope="col">Name</th><th scope="col">Value</th><th scope="col">Actions</th></tr></thead>
          <tbody>
            {(secrets.data || []).map((s) => (
              <tr key={s.name}>
                <td>{s.name}</td>
                <td><span class="hidden-value">hidden</span></td>
                <td class="actions">
                  <ReplaceSecret name={s.name} onDone={changed} onError={setError} />
                  <ConfirmButton label="Delete" question={`Delete secret ${s.name}?`} onConfirm={async () => {
                    try {
                      await api.del(`/v1/adm/secrets/${api.seg(s.name)}`);
                      changed(`Secret ${s.name} deleted.`);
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
      {!secrets.loading && (secrets.data || []).length === 0 && <p class="empty">No secrets yet.</p>}
      <h2>New secret</h2>
      <form class="stack" onSubmit={create}>
        <label>Name<input name="secretName" value={name} onInput={(e) => setName(e.currentTarget.value)} /></label>
        <label>Value<input name="secretValue" type="password" autocomplete="new-password" value={value}
          onInput={(e) => setValue(e.currentTarget.value)} /></label>
        <button type="submit" class="primary">Store secret</button>
      </form>
    </section>
  );
}
