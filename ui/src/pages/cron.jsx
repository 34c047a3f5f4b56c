// Cron entries: the list with the next fire times, creation with a live preview, deletion.
import { useMemo, useState } from 'preact/hooks';
import * as api from '../api.js';
import { ConfirmButton, ErrorText, Notice, PageTitle, ParamsEditor, TableWrap, useLoad } from '../components.jsx';
import { describeCron, nextTimes, parseCron } from '../cron.js';

function preview(def) {
  if (!def.trim()) return { error: '' };
  try {
    const s = parseCron(def);
    return { text: describeCron(s), times: nextTimes(s) };
  } catch (e) {
    return { error: e.message };
  }
}

function nextOf(def) {
  try {
    const s = parseCron(def);
    if (s.every) return `every ${s.every} s`;
    const [t] = nextTimes(s, new Date(), 1);
    return t ? t.toLocaleString() : 'never';
  } catch {
    return '';
  }
}

export function CronPage() {
  const entries = useLoad(() => api.get('/v1/adm/cronjobs'), []);
  const scripts = useLoad(() => api.get('/v1/adm/scripts'), []);
  const [form, setForm] = useState({ ID: '', cronDef: '', jobType: 'SCRIPT', scriptId: '', fileName: '' });
  const [params, setParams] = useState([]);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const p = useMemo(() => preview(form.cronDef), [form.cronDef]);
  const scriptList = scripts.data || [];
  const chosenId = form.scriptId || (scriptList[0] && scriptList[0].id) || '';
  const chosen = scriptList.find((s) => s.id === chosenId);

  const create = async (e) => {
    e.preventDefault();
    setError('');
    setNotice('');
    if (p.error || !form.cronDef.trim()) {
      setError(p.error ? `The schedule is not valid: ${p.error}` : 'Enter a schedule.');
      return;
    }
    if (form.ID && !/^[A-Za-z0-9_\-=][A-Za-z0-9_\-=.]{0,127}$/.test(form.ID)) {
      setError('The ID must be 1 to 128 letters, digits, "-", "_", "." or "=", not starting with a point.');
      return;
    }
    const body = { ID: form.ID, cronDef: form.cronDef.trim(), jobType: form.jobType,
      params: params.filter((x) => x.name !== '') };
    if (form.jobType === 'SCRIPT') {
      if (!chosenId) return setError('Choose a stored script (create one on the Scripts page first).');
      body.scriptId = chosenId;
    } else {
      if (!form.fileName.trim()) return setError('Enter the path of a script file on the server.');
      body.fileName = form.fileName.trim();
    }
    try {
      const { data } = await api.post('/v1/adm/cronjobs', body);
      setNotice(`Cron entry ${data.job.ID} created.`);
      setForm({ ...form, ID: '', cronDef: '' });
      setParams([]);
      entries.reload();
    } catch (err) {
      setError(err.message);
    }
  };

  const remove = async (id) => {
    setError('');
    setNotice('');
    try {
      await api.del(`/v1/adm/cronjobs/${api.seg(id)}`);
      setNotice(`Cron entry ${id} deleted.`);
      entries.reload();
    } catch (err) {
      setError(err.message);
    }
  };

  const set = (key) => (e) => setForm({ ...form, [key]: e.currentTarget.value });
  return (
    <section>
      <PageTitle>Cron entries</PageTitle>
      <Notice text={notice} />
      <ErrorText error={error || entries.error} />
      <TableWrap label="Cron entries">
        <table class="list">
          <thead>
            <tr><th scope="col">ID</th><th scope="col">Schedule</th><th scope="col">Runs</th>
              <th scope="col">Parameters</th><th scope="col">Next</th><th scope="col">Actions</th></tr>
          </thead>
          <tbody>
            {(entries.data || []).map((c) => (
              <tr key={c.ID}>
                <td>{c.ID}</td>
                <td><code>{c.cronDef}</code></td>
                <td>{c.jobType === 'FILE' ? `file ${c.fileName}` : `script ${c.scriptId}`}
                  {c.info && <span class="sub">{c.info}</span>}</td>
                <td>{(c.params || []).map((x) => `${x.name}=${x.value}`).join(', ')}</td>
                <td>{nextOf(c.cronDef)}</td>
                <td class="actions">
                  <ConfirmButton label="Delete" question={`Delete cron entry ${c.ID}?`} onConfirm={() => remove(c.ID)} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </TableWrap>
      {!entries.loading && (entries.data || []).length === 0 && <p class="empty">No cron entries yet.</p>}

      <h2>New cron entry</h2>
      <form class="stack" onSubmit={create}>
        <label>
          ID (optional)
          <input name="cronId" value={form.ID} onInput={set('ID')} />
        </label>
        <label>
          Schedule
          <input name="cronDef" value={form.cronDef} onInput={set('cronDef')} placeholder="*/5 * * * *"
            aria-describedby="cron-help cron-preview" autocomplete="off" />
        </label>
        <p class="hint" id="cron-help">Five fields: minute hour day-of-month month day-of-week, or @hourly, @daily,
          @weekly, @monthly, @yearly, @every 1h30m; optionally prefixed by TZ=Zone.</p>
        <div id="cron-preview" class="preview" aria-live="polite">
          {p.error && <p class="alert error">Not a valid schedule: {p.error}</p>}
          {p.text && (
            <>
              <p><strong>{p.text}.</strong> Next runs (your browser's time):</p>
              <ol class="times">{p.times.map((t) => <li key={t.getTime()}>{t.toLocaleString()}</li>)}</ol>
            </>
          )}
        </div>
        <fieldset>
          <legend>What to run</legend>
          <label class="inline"><input type="radio" name="cronType" checked={form.jobType === 'SCRIPT'}
            onChange={() => setForm({ ...form, jobType: 'SCRIPT' })} /> A stored script</label>
          <label class="inline"><input type="radio" name="cronType" checked={form.jobType === 'FILE'}
            onChange={() => setForm({ ...form, jobType: 'FILE' })} /> A script file on the server</label>
        </fieldset>
        {form.jobType === 'SCRIPT' ? (
          <label>
            Stored script
            <select name="cronScript" value={chosenId} onChange={set('scriptId')}>
              {scriptList.map((s) => <option key={s.id} value={s.id}>{s.id}{s.description ? ` — ${s.description}` : ''}</option>)}
            </select>
          </label>
        ) : (
          <label>
            Script file path (on the server)
            <input name="cronFile" value={form.fileName} onInput={set('fileName')} />
          </label>
        )}
        <ParamsEditor idPrefix="cron" accepted={form.jobType === 'SCRIPT' && chosen ? chosen.acceptedParams || [] : []}
          value={params} onChange={setParams} />
        <button type="submit" class="primary">Create cron entry</button>
      </form>
    </section>
  );
}
