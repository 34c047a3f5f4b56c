// Calls to the service's REST API. The administrator's token lives in this tab's
// session storage only; every refusal turns into an ApiError whose message says in words
// what went wrong.

const TOKEN_KEY = 'ombrix.token';
let token = sessionStorage.getItem(TOKEN_KEY) || '';
let onSessionEnd = () => {};

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

export function setSessionEndHandler(handler) {
  onSessionEnd = handler;
}

export function hasToken() {
  return token !== '';
}

export function setToken(value) {
  token = value;
  if (value) sessionStorage.setItem(TOKEN_KEY, value);
  else sessionStorage.removeItem(TOKEN_KEY);
}

// Seconds since 1970 at which the token expires, or 0 when it cannot be read.
export function tokenExpiry() {
  try {
    const payload = token.split('.')[1].replace(/-/g, '+').replace(/_/g, '/');
    return Number(JSON.parse(atob(payload)).exp) || 0;
  } catch {
    return 0;
  }
}

export function tokenUser() {
  try {
    const payload = token.split('.')[1].replace(/-/g, '+').replace(/_/g, '/');
    return String(JSON.parse(atob(payload)).name || '');
  } catch {
    return '';
  }
}

const STATUS_WORDS = {
  400: 'The service refused the request as invalid',
  401: 'Not authorised',
  403: 'The service refused the request',
  404: 'Not found',
  409: 'It already exists',
  413: 'The request is too large for the service',
  422: 'The service is not initialised yet',
  429: 'Too many requests: wait a moment and try again',
  500: 'The service failed to carry out the request',
  503: 'The service is busy: try again shortly',
};

async function errorFrom(response) {
  let detail = '';
  const text = await response.text().catch(() => '');
  try {
    detail = JSON.parse(text).message || '';
  } catch {
    detail = text.trim();
  }
  const words = STATUS_WORDS[response.status] || `The service answered with status ${response.status}`;
  return new ApiError(response.status, detail ? `${words}: ${detail}` : `${words}.`);
}

// Performs one call; resolves to the parsed JSON answer (or the text, for text/plain).
// `auth`: 'token' (default), 'none' or a ready Authorization header value.
export async function call(method, path, body, { auth = 'token' } = {}) {
  const headers = {};
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (auth === 'token') headers.Authorization = `Bearer ${token}`;
  else if (auth !== 'none') headers.Authorization = auth;
  let response;
  try {
    response = await fetch(path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: 'no-store',
    });
  } catch (e) {
    throw new ApiError(0, `Cannot reach the service (${e.message}). Check that it is running.`);
  }
  if (response.status === 401 && auth === 'token') {
    setToken('');
    onSessionEnd('Your session has ended: the token expired or was revoked. Please log in again.');
    throw new ApiError(401, 'Your session has ended. Please log in again.');
  }
  if (!response.ok) throw await errorFrom(response);
  const type = response.headers.get('Content-Type') || '';
  const text = await response.text();
  if (type.includes('application/json')) {
    try {
      return { status: response.status, data: JSON.parse(text) };
    } catch {
      throw new ApiError(response.status, 'The service sent an answer that is not valid JSON.');
    }
  }
  return { status: response.status, data: text };
}

export const get = (path) => call('GET', path).then((r) => r.data);
export const post = (path, body) => call('POST', path, body);
export const put = (path, body) => call('PUT', path, body).then((r) => r.data);
export const del = (path) => call('DELETE', path).then((r) => r.data);
export const seg = (text) => encodeURIComponent(text);

export async function login(user, pass) {
  const basic = `Basic ${btoa(unescape(encodeURIComponent(`${user}:${pass}`)))}`;
  try {
    const { data } = await call('GET', '/login', undefined, { auth: basic });
    setToken(data.token);
  } catch (e) {
    if (e.status === 401) throw new ApiError(401, 'Wrong user name or password.');
    throw e;
  }
}

export async function logout() {
  if (!token) return;
  try {
    await call('GET', '/logout', undefined, { auth: `Bearer ${token}` });
  } finally {
    setToken('');
  }
}
