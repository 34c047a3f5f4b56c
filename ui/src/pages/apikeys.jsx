// API keys for the /v1/jobs routes, each optionally bound to a whitelist of addresses.
import { useState } from 'preact/hooks';
import * as api from '../api.js';
import { ConfirmButton, ErrorText, Notice, PageTitle, TableWrap, useLoad, usePageStatus } from '../components.jsx';
import { isAddressOrNetwork } from '../ip.js';

// The entries of a whitelist text (one per line or comma-separated) and the bad ones.
export function parseWhitelist(text) {
  const list = text.split(/[\s,]+/).map((s) => s.trim()).filter(Boolean);
  return { list, bad: list.filter((s) => !isAddressOrNetwork(s)) };
}

function WhitelistField({ value, onInput, id }) {
  const { bad } = parseWhitelist(value);
  return (
    <>
      <label>
        Allowed client addresses (IP addresses or CIDR networks, one per line; empty admits every address)
        <textarea id={id} name="whiteList" rows={3} value={value} aria-invalid={bad.length > 0}
          aria-describedby={`${id}-check`} onInput={(e) => onInput(e.currentTarget.value)} />
      </label>
      <p id={`${id}-check`} class={bad.length ? 'field-error' : 'hint'}>
        {bad.length ? `Not an IP address nor a network: ${bad.join(', ')}` : ''}
      </p>
    </>
  );
}

function KeyRow({ k, onChanged, onError }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState((k.whiteList || []).join('\n'));
  const save = async (e) => {
    e.preventDefault();
    const { list, bad } = parseWhitelist(text);
    if (bad.length) return onError(`Not an IP address nor a network: ${bad.join(', ')}`);
    try {
      await api.put(`/v1/adm/apikeys/${api.seg(k.key)}`, { key: k.key, whiteList: list });
      setEditing(false);
      onChanged(`Whitelist of the key ${k.key.slice(0, 8)}… saved.`);
    } catch (err) {
      onError(err.message);
    }
  };
  return (
    <tr>
      <td><code class="key">{k.key}</code></td>
      <td>
        {editing ? (
          <form onSubmit={save} class="stack">
            <WhitelistField id={`wl-${k.key}`} value={text} onInput={setText} />
            <div class="toolbar"><button type="submit" class="primary">Save</button>
              <button type="button" onClick={() => setEditing(false)}>Cancel</button></div>
          </form>
        ) : ((k.whiteList || []).join(', ') || 'any address')}
      </td>
      <td class="actions">
        {!editing && <button type="button" onClick={() => setEditing(true)}>Edit whitelist</button>}
        <ConfirmButton label="Delete" question="Delete this API key?" onConfirm={async () => {
          try {
            await api.del(`/v1/adm/apikeys/${api.seg(k.key)}`);
            onChanged('API key deleted.');
          } catch (err) {
            onError(err.message);
          }
        }} />
      </td>
    </tr>
  );
}

export function ApiKeysPage() {
  const keys = useLoad(() => api.get('/v1/adm/apikeys'), []);
  const [key, setKey] = useState('');
  const [whitelist, setWhitelist] = useState('');
  const { error, notice, setError, changed, attempt } = usePageStatus(keys);

  const create = async (e) => {
    e.preventDefault();
    if (key && !/^[A-Za-z0-9]{36,64}$/.test(key)) {
      setError('A key must be 36 to 64 letters and digits, or empty for a generated one.');
      return;
    }
    const { list, bad } = parseWhitelist(whitelist);
    if (bad.length) {
      setError(`Not an IP address nor a network: ${bad.join(', ')}`);
      return;
    }
    const created = await attempt(async () => {
      const { data } = await api.post('/v1/adm/apikeys', { key, whiteList: list });
      return `API key created: ${data.apiKey.key}`;
    });
    if (created) {
      setKey('');
      setWhitelist('');
    }
  };

  return (
    <section>
      <PageTitle>API keys</PageTitle>
      <p class="hint">Outside systems start and halt jobs on /v1/jobs with a key in the X-API-Key header.</p>
      <Notice text={notice} />
      <ErrorText error={error || keys.error} />
      <TableWrap label="API keys">
        <table class="list">
          <thead><tr><th scope="col">Key</th><th scope="col">Whitelist</th><th scope="col">Actions</th></tr></thead>
          <tbody>
            {(keys.data || []).map((k) => <KeyRow key={k.key} k={k} onChanged={changed} onError={setError} />)}
          </tbody>
        </table>
      </TableWrap>
      {!keys.loading && (keys.data || []).length === 0 && <p class="empty">No API keys yet.</p>}
      <h2>New API key</h2>
      <form class="stack" onSubmit={create}>
        <label>
          Key (36 to 64 letters and digits; leave empty for a generated one)
          <input name="apiKey" value={key} autocomplete="off" onInput={(e) => setKey(e.currentTarget.value)} />
        </label>
        <WhitelistField id="new-whitelist" value={whitelist} onInput={setWhitelist} />
        <button type="submit" class="primary">Create API key</button>
      </form>
    </section>
  );
}
