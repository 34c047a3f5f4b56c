// Named secrets: their values can be set and replaced but are never shown again.
import { useState } from 'preact/hooks';
import * as api from '../api.js';
import {
  ConfirmButton, ErrorText, Notice, PageTitle, ReplaceValue, TableWrap, useLoad, usePageStatus,
} from '../components.jsx';

export function SecretsPage() {
  const secrets = useLoad(() => api.get('/v1/adm/secrets'), []);
  const [name, setName] = useState('');
  const [value, setValue] = useState('');
  const { error, notice, setError, changed, attempt } = usePageStatus(secrets);

  const create = async (e) => {
    e.preventDefault();
    if (!name.trim()) return setError('Enter the secret\'s name.');
    const stored = await attempt(async () => {
      await api.post('/v1/adm/secrets', { name: name.trim(), secret: value });
      return `Secret ${name.trim()} stored. Its value will not be shown again.`;
    });
    if (stored) {
      setName('');
      setValue('');
    }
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
                  <ReplaceValue openLabel="Replace value" fieldLabel={`New value for ${s.name}`} onDone={changed}
                    onError={setError} save={async (secret) => {
                      await api.put(`/v1/adm/secrets/${api.seg(s.name)}`, { name: s.name, secret });
                      return `The value of ${s.name} was replaced.`;
                    }} />
                  <ConfirmButton label="Delete" question={`Delete secret ${s.name}?`} onConfirm={() => attempt(async () => {
                    await api.del(`/v1/adm/secrets/${api.seg(s.name)}`);
                    return `Secret ${s.name} deleted.`;
                  })} />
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
