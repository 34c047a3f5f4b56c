// Stored scripts: the list, and the editor with the service's syntax checker.
import { useEffect, useRef, useState } from 'preact/hooks';
import * as api from '../api.js';
import { ConfirmButton, ErrorText, Notice, PageTitle, TableWrap, formatTime, useLoad } from '../components.jsx';

// The editor (CodeMirror, most of the UI's size) loads on first use.
let editorModule = null;
function LazyEditor(props) {
  const [mod, setMod] = useState(editorModule);
  const [failed, setFailed] = useState('');
  useEffect(() => {
    if (mod) return;
    import('../editor.jsx')
      .then((m) => {
        editorModule = m;
        setMod(m);
      })
      .catch((e) => setFailed(`The editor could not be loaded: ${e.message}`));
  }, []);
  if (failed) return <ErrorText error={failed} />;
  if (!mod) return <p class="hint">Loading the editor…</p>;
  return <mod.CodeEditor {...props} />;
}

// The syntax checker's remarks end with "at :LINE:COLUMN".
export function parseRemarks(remarks) {
  const at = /:(\d+):(\d+)\s*$/.exec(remarks);
  const message = remarks.replace(/\s*at\s*:\d+:\d+\s*$/, '').trim();
  return at ? { line: Number(at[1]), column: Number(at[2]), message } : { line: 1, column: 1, message, unplaced: true };
}

async function exportScript(id) {
  const { data } = await api.call('GET', `/v1/adm/exports/scripts/${api.seg(id)}`);
  const blob = new Blob([data], { type: 'application/octet-stream' });
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = `${id}.eombrixjs`;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
}

export function ScriptsPage() {
  const scripts = useLoad(() => api.get('/v1/adm/scripts'), []);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');

  const remove = async (id) => {
    setError('');
    try {
      await api.del(`/v1/adm/scripts/${api.seg(id)}`);
      setNotice(`Script ${id} deleted.`);
      scripts.reload();
    } catch (e) {
      setError(e.message);
    }
  };
  const doExport = async (id) => {
    setError('');
    try {
      await exportScript(id);
      setNotice(`Script ${id} exported as ${id}.eombrixjs; \`ombrix run -f\` runs the file.`);
    } catch (e) {
      setError(e.message);
    }
  };

  const list = (scripts.data || []).slice().sort((a, b) => a.id.localeCompare(b.id));
  return (
    <section>
      <PageTitle>Scripts</PageTitle>
      <div class="toolbar"><a class="button primary" href="#/scripts/new">New script</a></div>
      <Notice text={notice} />
      <ErrorText error={error || scripts.error} />
      <TableWrap label="Stored scripts">
        <table class="list">
          <thead>
            <tr><th scope="col">ID</th><th scope="col">Description</th><th scope="col">Accepted parameters</th>
              <th scope="col">Last modified</th><th scope="col">Actions</th></tr>
          </thead>
          <tbody>
            {list.map((s) => (
              <tr key={s.id}>
                <td><a href={`#/scripts/${encodeURIComponent(s.id)}`}>{s.id}</a></td>
                <td>{s.description}</td>
                <td>{(s.acceptedParams || []).join(', ')}</td>
                <td>{formatTime(s.lastModified)}</td>
                <td class="actions">
                  <a class="button" href={`#/jobs/start/${encodeURIComponent(s.id)}`}>Run</a>
                  <button type="button" onClick={() => doExport(s.id)}>Export</button>
                  <ConfirmButton label="Delete" question={`Delete script ${s.id}?`} onConfirm={() => remove(s.id)} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </TableWrap>
      {!scripts.loading && list.length === 0 && <p class="empty">No stored scripts yet.</p>}
    </section>
  );
}

const TEMPLATE = `// Params("name") reads a job parameter; Log lines go to the job's log.
ConsoleFeedback = true;
Log("Hello from Ombrix");
`;

export function ScriptEditPage({ id }) {
  const isNew = !id;
  const [script, setScript] = useState({ id: '', description: '', scriptCode: isNew ? TEMPLATE : '', acceptedParams: [] });
  const [params, setParams] = useState('');
  const [loaded, setLoaded] = useState(isNew);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const [check, setCheck] = useState(null);
  // The editor's current text; the page does not re-render on every keystroke.
  const code = useRef(script.scriptCode);

  useEffect(() => {
    if (isNew) return;
    api.get(`/v1/adm/scripts/${api.seg(id)}`)
      .then((s) => {
        code.current = s.scriptCode || '';
        setScript(s);
        setParams((s.acceptedParams || []).join(', '));
        setLoaded(true);
      })
      .catch((e) => setError(e.message));
  }, [id]);

  const runCheck = async () => {
    const { data } = await api.post('/v1/adm/syntaxchecker', { scriptCode: code.current });
    const result = data.passed ? null : parseRemarks(data.remarks);
    setCheck(data.passed ? { passed: true } : { passed: false, ...result });
    return data.passed;
  };

  const onCheck = async () => {
    setError('');
    setNotice('');
    try {
      await runCheck();
    } catch (e) {
      setError(e.message);
    }
  };

  const save = async (e) => {
    e.preventDefault();
    setError('');
    setNotice('');
    const body = {
      ...script,
      scriptCode: code.current,
      scriptType: script.scriptType || 0,
      acceptedParams: params.split(',').map((p) => p.trim()).filter(Boolean),
    };
    if (!isNew) body.id = id;
    if (isNew && body.id && !/^[A-Za-z0-9]{16,32}$/.test(body.id)) {
      setError('The ID must be 16 to 32 letters and digits, or empty for a generated one.');
      return;
    }
    try {
      const passed = await runCheck();
      if (isNew) {
        const { data } = await api.post('/v1/adm/scripts', body);
        location.hash = `#/scripts/${encodeURIComponent(data.script.id)}`;
        return;
      }
      const data = await api.put(`/v1/adm/scripts/${api.seg(id)}`, body);
      code.current = data.script.scriptCode || '';
      setScript(data.script);
      setParams((data.script.acceptedParams || []).join(', '));
      setNotice(passed ? 'Script saved.' : 'Script saved, but it has a syntax error: jobs of it will not start.');
    } catch (err) {
      setError(err.message);
    }
  };

  const set = (key) => (e) => setScript({ ...script, [key]: e.currentTarget.value });
  return (
    <section>
      <p><a href="#/scripts">← All scripts</a></p>
      <PageTitle>{isNew ? 'New script' : `Script ${id}`}</PageTitle>
      <ErrorText error={error} />
      <Notice text={notice} />
      {loaded && (
        <form class="stack" onSubmit={save}>
          {isNew && (
            <label>
              ID (16 to 32 letters and digits; leave empty for a generated one)
              <input name="id" value={script.id} onInput={set('id')} pattern="[A-Za-z0-9]{16,32}" />
            </label>
          )}
          <label>
            Description
            <input name="description" value={script.description} onInput={set('description')} />
          </label>
          <label>
            Accepted parameters (comma-separated names)
            <input name="acceptedParams" value={params} onInput={(e) => setParams(e.currentTarget.value)} />
          </label>
          <div>
            <span class="label" id="code-label">Code</span>
            <p class="hint" id="code-hint">JavaScript (ECMAScript 5.1). In the editor, Tab indents; press Escape then Tab to move on.</p>
            <LazyEditor value={script.scriptCode} label="Script code" describedBy="code-hint syntax-result"
              onChange={(text) => { code.current = text; }}
              error={check && !check.passed ? check : null} />
          </div>
          <div id="syntax-result" aria-live="polite">
            {check && check.passed && <p class="alert ok" role="status">Syntax check passed.</p>}
            {check && !check.passed && (
              <p class="alert error" role="alert">
                {check.unplaced ? 'Syntax error' : `Syntax error at line ${check.line}, column ${check.column}`}: {check.message}
              </p>
            )}
          </div>
          <div class="toolbar">
            <button type="button" onClick={onCheck}>Check syntax</button>
            <button type="submit" class="primary">{isNew ? 'Create script' : 'Save script'}</button>
            {!isNew && <a class="button" href={`#/jobs/start/${encodeURIComponent(id)}`}>Run…</a>}
          </div>
        </form>
      )}
    </section>
  );
}
