// Jobs: the live list, one job with its log following while it runs, halting, starting.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import * as api from '../api.js';
import {
  ConfirmButton, ErrorText, Notice, PageTitle, ParamsEditor, TableWrap, formatBytes, formatTime, useLoad,
} from '../components.jsx';

const STATES = ['Queued', 'Starting', 'Running', 'Done', 'Halted', 'Crashed', 'Failed'];

export function StateBadge({ job }) {
  const text = job.jobStatusString || String(job.jobStatus);
  return <span class={`state state-${text.toLowerCase()}`}>{text}</span>;
}

const hasStarted = (job) => job.started && !job.started.startsWith('0001-01-01');

const COLUMNS = [
  ['jobName', 'Name', (j) => j.jobName],
  ['jobStatus', 'State', (j) => j.jobStatus],
  ['runBy', 'Started by', (j) => `${j.runBy} ${j.runByDetail}`],
  ['started', 'Started', (j) => (hasStarted(j) ? j.started : '')],
  ['totalRunTime', 'Run time', (j) => (hasStarted(j) ? j.totalRunTime : '')],
  ['transfers', 'Files up / down', (j) => j.uploadedFiles + j.downloadedFiles],
];

export function JobsPage() {
  const [range, setRange] = useState('all');
  const [state, setState] = useState('');
  const [text, setText] = useState('');
  const [sort, setSort] = useState({ key: 'started', desc: true });
  const [notice, setNotice] = useState('');
  const [error, setError] = useState('');
  const query = range === 'active' ? '?maxstatus=2' : range === 'ended' ? '?minstatus=100' : '';
  const jobs = useLoad(() => api.get(`/v1/adm/jobs${query}`), [query], 2000);

  const shown = useMemo(() => {
    const needle = text.trim().toLowerCase();
    const column = COLUMNS.find((c) => c[0] === sort.key) || COLUMNS[3];
    return (jobs.data || [])
      .filter((j) => !state || j.jobStatusString === state)
      .filter((j) => !needle || [j.jobID, j.jobName, j.runBy, j.runByDetail, j.jobType]
        .some((v) => String(v || '').toLowerCase().includes(needle)))
      .sort((a, b) => {
        const x = column[2](a);
        const y = column[2](b);
        const order = typeof x === 'number' ? x - y : String(x).localeCompare(String(y));
        return sort.desc ? -order : order;
      });
  }, [jobs.data, state, text, sort]);

  const haltAll = async () => {
    setError('');
    try {
      const list = await api.del('/v1/adm/jobs');
      setNotice(`Halt requested for ${list.length} job${list.length === 1 ? '' : 's'}.`);
      jobs.reload();
    } catch (e) {
      setError(e.message);
    }
  };

  const sortBy = (key) => setSort((s) => ({ key, desc: s.key === key ? !s.desc : false }));

  return (
    <section>
      <PageTitle>Jobs</PageTitle>
      <div class="toolbar">
        <a class="button primary" href="#/jobs/start">Start a job</a>
        <ConfirmButton label="Halt all jobs" question="Halt every job in the list?" confirmLabel="Yes, halt all"
          onConfirm={haltAll} />
      </div>
      <Notice text={notice} />
      <ErrorText error={error || jobs.error} />
      <form class="filters" role="search" aria-label="Filter jobs" onSubmit={(e) => e.preventDefault()}>
        <label>
          Show
          <select value={range} onChange={(e) => setRange(e.currentTarget.value)}>
            <option value="all">All jobs</option>
            <option value="active">Queued, starting or running</option>
            <option value="ended">Ended</option>
          </select>
        </label>
        <label>
          State
          <select value={state} onChange={(e) => setState(e.currentTarget.value)}>
            <option value="">Any</option>
            {STATES.map((s) => <option key={s} value={s}>{s}</option>)}
          </select>
        </label>
        <label>
          Search
          <input type="search" value={text} placeholder="name, ID, user" onInput={(e) => setText(e.currentTarget.value)} />
        </label>
      </form>
      <TableWrap label="Jobs">
        <table class="list">
          <caption class="sr-only">Jobs, {shown.length} shown, refreshed every two seconds</caption>
          <thead>
            <tr>
              {COLUMNS.map(([key, label]) => (
                <th key={key} scope="col" aria-sort={sort.key === key ? (sort.desc ? 'descending' : 'ascending') : 'none'}>
                  <button type="button" class="sort" onClick={() => sortBy(key)}>
                    {label}{sort.key === key ? (sort.desc ? ' ▼' : ' ▲') : ''}
                  </button>
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {shown.map((j) => (
              <tr key={j.jobID} class={`row-${(j.jobStatusString || '').toLowerCase()}`}>
                <td><a href={`#/jobs/${encodeURIComponent(j.jobID)}`}>{j.jobName || j.jobID}</a>
                  <span class="sub">{j.jobType} · {j.jobID}</span></td>
                <td><StateBadge job={j} /></td>
                <td>{j.runBy}{j.runByDetail && j.runBy === 'admin' ? ` (${j.runByDetail})` : ''}</td>
                <td>{formatTime(j.started)}</td>
                <td>{hasStarted(j) ? j.totalRunTime : ''}</td>
                <td>{j.uploadedFiles} / {j.downloadedFiles}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </TableWrap>
      {!jobs.loading && shown.length === 0 && <p class="empty">No jobs to show.</p>}
    </section>
  );
}

const COUNTERS = [
  ['bytesUp', 'Bytes up', formatBytes], ['bytesDown', 'Bytes down', formatBytes],
  ['uploadedFiles', 'Files uploaded'], ['downloadedFiles', 'Files downloaded'],
  ['failedUploads', 'Failed uploads'], ['failedDownloads', 'Failed downloads'],
  ['skippedUploads', 'Skipped uploads'], ['skippedDownloads', 'Skipped downloads'],
  ['fsWatcherEvents', 'Folder watcher events'], ['remoteWatcherEvents', 'Remote watcher events'],
];

export function JobPage({ id }) {
  const [job, setJob] = useState(null);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const [follow, setFollow] = useState(true);
  const log = useRef(null);

  useEffect(() => {
    let stop = false;
    let timer;
    const load = async () => {
      try {
        const j = await api.get(`/v1/adm/jobs/${api.seg(id)}`);
        if (stop) return;
        setJob(j);
        setError('');
        if (j.jobStatus <= 2) timer = setTimeout(load, 1000);
      } catch (e) {
        if (stop) return;
        setError(e.message);
        if (e.status !== 404 && e.status !== 401) timer = setTimeout(load, 3000);
      }
    };
    load();
    return () => {
      stop = true;
      clearTimeout(timer);
    };
  }, [id]);

  useEffect(() => {
    if (follow && log.current) log.current.scrollTop = log.current.scrollHeight;
  }, [job, follow]);

  const halt = async () => {
    try {
      await api.del(`/v1/adm/jobs/${api.seg(id)}`);
      setNotice('Halt requested; the job stops within a moment.');
    } catch (e) {
      setError(e.message);
    }
  };

  const running = job && job.jobStatus <= 2;
  return (
    <section>
      <p><a href="#/jobs">← All jobs</a></p>
      <PageTitle>Job {job ? job.jobName || id : id}</PageTitle>
      <Notice text={notice} />
      <ErrorText error={error} />
      {job && (
        <>
          <p class="job-state">State: <StateBadge job={job} />{running && <span class="sub"> (following live)</span>}</p>
          {running && <ConfirmButton label="Halt this job" question="Halt this job?" confirmLabel="Yes, halt it"
            onConfirm={halt} />}
          <dl class="facts">
            <dt>Job ID</dt><dd>{job.jobID}</dd>
            <dt>Type</dt><dd>{job.jobType}</dd>
            <dt>Started by</dt><dd>{job.runBy}{job.runByDetail ? ` (${job.runByDetail})` : ''}</dd>
            <dt>Queued</dt><dd>{formatTime(job.queued)}</dd>
            <dt>Started</dt><dd>{formatTime(job.started)}</dd>
            <dt>Stopped</dt><dd>{formatTime(job.stopped)}</dd>
            <dt>Run time</dt><dd>{hasStarted(job) ? job.totalRunTime : ''}</dd>
            {COUNTERS.map(([key, label, f]) => (
              <>
                <dt>{label}</dt>
                <dd>{f ? f(job[key]) : job[key]}</dd>
              </>
            ))}
          </dl>
          <h2 id="log-title">Log</h2>
          <label class="inline">
            <input type="checkbox" checked={follow} onChange={(e) => setFollow(e.currentTarget.checked)} />
            Keep the newest lines in view
          </label>
          <pre class="log" role="log" aria-labelledby="log-title" aria-live="polite" tabIndex={0} ref={log}>
            {(job.logTail || []).join('\n') || '(no output yet)'}
          </pre>
          {job.stackTrace && job.stackTrace.length > 0 && (
            <>
              <h2>Error</h2>
              <pre class="log error-log" tabIndex={0}>{job.stackTrace.join('\n')}</pre>
            </>
          )}
        </>
      )}
    </section>
  );
}

export function StartJobPage({ scriptId: initialScript }) {
  const [type, setType] = useState('SCRIPT');
  const [scriptId, setScriptId] = useState(initialScript);
  const [fileName, setFileName] = useState('');
  const [params, setParams] = useState([]);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const scripts = useLoad(() => api.get('/v1/adm/scripts'), []);
  const chosen = (scripts.data || []).find((s) => s.id === scriptId);

  useEffect(() => {
    if (!scriptId && scripts.data && scripts.data.length) setScriptId(scripts.data[0].id);
  }, [scripts.data]);

  const submit = async (e) => {
    e.preventDefault();
    setError('');
    const body = { jobType: type, params: params.filter((p) => p.name !== '') };
    if (type === 'SCRIPT') {
      if (!scriptId) return setError('Choose a stored script.');
      body.scriptId = scriptId;
    } else {
      if (!fileName.trim()) return setError('Enter the path of a script file on the server.');
      body.fileName = fileName.trim();
    }
    setBusy(true);
    try {
      const { data } = await api.post('/v1/adm/jobs', body);
      if (!data.jobID) {
        setError(`The job was not started: ${data.message || data.statusString}`);
      } else {
        location.hash = `#/jobs/${encodeURIComponent(data.jobID)}`;
      }
    } catch (err) {
      setError(err.message);
    } finally {
      setBusy(false);
    }
  };

  return (
    <section>
      <p><a href="#/jobs">← All jobs</a></p>
      <PageTitle>Start a job</PageTitle>
      <ErrorText error={scripts.error} />
      <form onSubmit={submit} class="stack">
        <fieldset>
          <legend>What to run</legend>
          <label class="inline">
            <input type="radio" name="jobType" value="SCRIPT" checked={type === 'SCRIPT'} onChange={() => setType('SCRIPT')} />
            A stored script
          </label>
          <label class="inline">
            <input type="radio" name="jobType" value="FILE" checked={type === 'FILE'} onChange={() => setType('FILE')} />
            A script file on the server
          </label>
        </fieldset>
        {type === 'SCRIPT' ? (
          <label>
            Stored script
            <select name="scriptId" value={scriptId} onChange={(e) => { setScriptId(e.currentTarget.value); setParams([]); }}>
              {(scripts.data || []).map((s) => (
                <option key={s.id} value={s.id}>{s.id}{s.description ? ` — ${s.description}` : ''}</option>
              ))}
            </select>
          </label>
        ) : (
          <label>
            Script file path (on the server)
            <input name="fileName" value={fileName} onInput={(e) => setFileName(e.currentTarget.value)} />
          </label>
        )}
        <ParamsEditor idPrefix="start" accepted={type === 'SCRIPT' && chosen ? chosen.acceptedParams || [] : []}
          value={params} onChange={setParams} />
        <ErrorText error={error} />
        <button type="submit" class="primary" disabled={busy}>Start</button>
      </form>
    </section>
  );
}
