// Type declarations of the Ombrix script library: every global constant, function,
// constructor, method and record that a job's interpreter offers, for completion and
// type checks in editors (see "Script types for editors" in the README).
//
// Native functions convert their arguments (text by string conversion, integers by
// truncation, flags by truthiness), so a script that passes other types still runs;
// these declarations name the types the library means, so that the checker points out
// arguments that are probably mistakes. Nothing in the library throws into scripts: a
// failure shows in the result (false, "", an empty list) and in `LastError`.
//
// This file declares globals only (no imports, no exports): a script sees them without
// importing anything.

// ---- job state ---------------------------------------------------------------------

/** The running job's ID; library functions read it at each call. */
declare var JobID: string;
/** When true, console-feedback lines are also printed on standard output. */
declare var ConsoleFeedback: boolean;
/** Text of the last failure of a library function; never cleared by a success. */
declare var LastError: string | null;

// ---- constants -----------------------------------------------------------------------

/** Overwrite policy: never replace an existing target. */
declare const NeverOverwrite: 0;
/** Overwrite policy: always replace an existing target. */
declare const AlwaysOverwrite: 1;
/** Overwrite policy: replace the target when the sizes differ. */
declare const OverwriteIfDiffSize: 2;
/** Overwrite policy: replace the target when the source is newer. */
declare const OverwriteIfNewer: 3;
/** FtpsClient.TLS: plain FTP. */
declare const TLSNone: 0;
/** FtpsClient.TLS: explicit FTPS (AUTH TLS). */
declare const TLSExplicit: 1;
/** FtpsClient.TLS: implicit FTPS (TLS from the start). */
declare const TLSImplicit: 2;
/** FTP transfer mode: binary (image). */
declare const ModeBinary: 0;
/** FTP transfer mode: ASCII. */
declare const ModeASCII: 1;
/** Remote listing filter: files and folders. */
declare const All: 0;
/** Remote listing filter: files only. */
declare const FilesOnly: 1;
/** Remote listing filter: folders only. */
declare const DirsOnly: 2;
/** SortDir order: descending. */
declare const SortDescending: 0;
/** SortDir order: ascending. */
declare const SortAscending: 1;

/** An overwrite policy constant. */
type OverwritePolicy = 0 | 1 | 2 | 3;
/** A listing filter constant (All, FilesOnly, DirsOnly). */
type ListingFilter = 0 | 1 | 2;

// ---- records -------------------------------------------------------------------------

/** Milliseconds since 1970-01-01 00:00 UTC. */
type JSTime = number;

/** One directory entry of a local or remote listing. */
interface DirList {
  /** Full path of the entry (in Stat results, as the client states it). */
  Name: string;
  /** "FILE" or "DIR". */
  Type: "FILE" | "DIR";
  /** Size in bytes (0 for folders). */
  Size: number;
  /** Last modification time. */
  TimeStamp: JSTime;
}

/** Result of a remote client's Stat. */
interface StatObj {
  /** Whether the question could be answered (also when the path does not exist). */
  Valid: boolean;
  /** Whether the path exists. */
  Exists: boolean;
  /** The entry; all zero when it does not exist. */
  Stat: DirList;
}

/** One change reported by a watcher. */
interface NotificationObj {
  /** When the change was noticed. */
  TimeStamp: JSTime;
  /** The change kind: CREATE, WRITE, REMOVE, RENAME, CHMOD (joined by "|"), or MODIFY for remote watchers. */
  Event: string;
  /** The path concerned. */
  Object: string;
}

/** Transfer options of a remote file client (its Options property). */
interface ClientOpts {
  /** Overwrite policy when the local target exists (default NeverOverwrite). */
  DownloadPolicy: OverwritePolicy;
  /** Overwrite policy when the remote target exists (default NeverOverwrite). */
  UploadPolicy: OverwritePolicy;
  /** Account that each downloaded file is handed to; empty for none. */
  OnDownloadGrantTo: string;
  /** Give downloaded files the remote modification time (default true). */
  AdjustTimeOnDownload: boolean;
  /** Give uploaded files the local modification time (default true). */
  AdjustTimeOnUpload: boolean;
  /** Download under "<name>.tempfile" and rename when complete. */
  DownloadWithTempName: boolean;
  /** Upload under "<name>.tempfile" and rename when complete. */
  UploadWithTempName: boolean;
  /** Delete the remote file after a successful download. */
  DeleteSourceAfterDownload: boolean;
  /** Delete the local file after a successful upload. */
  DeleteSourceAfterUpload: boolean;
  /** Keep a replaced local file as a version in a ".ver" folder. */
  VersionedDownload: boolean;
  /** Keep a replaced remote file as a version in a ".ver" folder. */
  VersionedUpload: boolean;
  /** Local versions kept per file (default 3). */
  VersionsToKeepLocal: number;
  /** Remote versions kept per file (default 3). */
  VersionsToKeepRemote: number;
  /** Stop a transfer pass at the first failed file. */
  StopOnTransferError: boolean;
  /** On-the-fly encryption: uploads are encrypted, downloads decrypted (DARE 2.0). */
  OTFE: boolean;
  /** Key text of on-the-fly encryption. */
  OTFEKey: string;
  /** Name of a stored secret holding the key text; wins over OTFEKey. */
  OTFEKeyFromSecret: string;
}

/** A cookie set by an HTTP response. */
interface HttpCookie {
  /** Cookie name. */
  Name: string;
  /** Cookie value. */
  Value: string;
  /** Path attribute. */
  Path: string;
  /** Domain attribute. */
  Domain: string;
  /** Expiry in UTC ("2006-01-02T15:04:05Z"); empty when absent. */
  Expires: string;
  /** The Expires attribute as sent. */
  RawExpires: string;
  /** Max-Age: 0 none given, -1 delete now, else seconds. */
  MaxAge: number;
  /** Secure attribute. */
  Secure: boolean;
  /** HttpOnly attribute. */
  HttpOnly: boolean;
  /** SameSite: 0 none, 1 unknown mode, 2 Lax, 3 Strict, 4 None. */
  SameSite: number;
  /** The whole header value. */
  Raw: string;
  /** Attributes not understood, as sent. */
  Unparsed: string[];
}

/** A message received by an AMQP client. */
interface AmqpMsg {
  /** When the message entered the buffer. */
  ReceivedAt: JSTime;
  /** The queue it came from, as given to MonitorQueue. */
  Queue: string;
  /** The message body as text. */
  Message: string;
}

// ---- global functions ----------------------------------------------------------------

/** The value of the job parameter `name`; undefined when there is none or it is empty. */
declare function Params(name: string): string | undefined;
/** True when a halt of this job was requested: stop cleanly between steps. */
declare function HaltSignalReceived(): boolean;
/** Appends a line to the job's log tail (and prints it when ConsoleFeedback is true). */
declare function Log(text: string | number | boolean): boolean;
/** Sorts a listing in place by "name", "size" or "time"; order SortAscending (default) or SortDescending. */
declare function SortDir(list: DirList[], by: "name" | "size" | "time", order?: 0 | 1): boolean;
/** Waits `ms` milliseconds, ending early on a halt request; false when `ms` <= 0 or halted. */
declare function Sleep(ms: number): boolean;
/** The value of a stored secret; "" when there is none. */
declare function GetSecret(name: string): string;
/** The folder part of a path ("." when there is none). */
declare function ExtractPath(path: string): string;
/** The last element of a path. */
declare function ExtractName(path: string): string;
/** The extension of a path's last element, point included; "" when it has none. */
declare function ExtractExt(path: string): string;
/** `number` in decimal, left-padded with zeros to `width` (a negative width pads right with blanks). */
declare function NumToStrPad(number: number, width: number): string;
/** A new 22-character random identifier. */
declare function ShortUID(): string;
/** A new 44-character random identifier. */
declare function LongUID(): string;
/** A new random version-4 UUID (36 characters). */
declare function UUIDv4(): string;

// Local files.

/** The entries of a folder whose names match the mask (* ? [...]); empty on failure. */
declare function ListDir(folder: string, mask?: string): DirList[];
/** The folder itself and every entry below it whose name matches the mask. */
declare function ListDirR(folder: string, mask?: string): DirList[];
/** Copies a file (the destination is a file path). */
declare function CopyFile(source: string, destination: string): boolean;
/** Moves (renames) a file, replacing an existing destination file. */
declare function MoveFile(source: string, destination: string): boolean;
/** Deletes every file matching a path pattern; true also when nothing matched. */
declare function DelFile(mask: string): boolean;
/** Creates a folder with its missing parents. */
declare function MakeDir(path: string): boolean;
/** Removes an empty folder or a single file. */
declare function DelDir(path: string): boolean;
/** Removes a folder with everything below it. */
declare function DelTree(path: string): boolean;
/** Overwrites a file's content with random bytes `passes` times (default 1). */
declare function SecureErase(path: string, passes?: number): boolean;
/** Makes `account` the owner of the file. */
declare function Chown(path: string, account: string): boolean;
/** The whole content of a text file; "" on failure. */
declare function ReadTextFile(path: string): string;
/** Creates or truncates a file and writes the text. */
declare function WriteTextToFile(path: string, text: string): boolean;
/** Appends the text to a file, creating it when missing. */
declare function AppendTextToFile(path: string, text: string): boolean;
/** Whether the path exists and is not a folder. */
declare function FileExists(path: string): boolean;
/** Whether the path exists and is a folder. */
declare function DirExists(path: string): boolean;
/** The MIME type sniffed from the file's first bytes, or "unknown". */
declare function FileType(path: string): string;

// Processes and archives.

/** Runs a program (command line with quoting) and waits for it; true when it exited with 0. */
declare function Run(commandLine: string): boolean;
/** Starts a program and goes on without waiting. */
declare function RunAsync(commandLine: string): boolean;
/** Packs a file or folder into a zip archive (path ending in .zip). */
declare function Zip(source: string, archive: string): boolean;

// Notifications.

/** Sends one e-mail (recipients separated by ";"; attachment "" for none). Port 465 is implicit TLS. */
declare function SendMailViaSMTP(host: string, port: number, user: string, password: string, from: string,
                                 to: string, subject: string, body: string, attachment: string): boolean;
/** Posts a message to a Slack incoming webhook. */
declare function SendToSlackWebHook(webhookUrl: string, text: string, userName?: string, iconEmoji?: string): boolean;
/** Sends a text message through Twilio. */
declare function SendSMSViaTwilio(accountSid: string, authToken: string, from: string, to: string,
                                  body: string): boolean;

// OpenPGP.

/** Generates an RSA key pair into `<folder>/<name>.privkey` and `.pubkey`. */
declare function GeneratePGPKeys(name: string, folder: string, bits: number): boolean;
/** Encrypts a file to an ASCII-armoured OpenPGP message (both key files required). */
declare function PGPEncryptFile(inputFile: string, outputFile: string, publicKeyFile: string,
                                privateKeyFile: string): boolean;
/** Decrypts an OpenPGP message made by PGPEncryptFile (both key files required). */
declare function PGPDecryptFile(inputFile: string, outputFile: string, publicKeyFile: string,
                                privateKeyFile: string): boolean;

// Images.

/** EXIF data of a JPEG file (empty fields when it has none). */
interface ExifRecord {
  /** The TIFF structure of the EXIF block in base64; "" when the file has none. */
  Raw: string;
  /** The main image's tags by name (IFD0, Exif, GPS, Interoperability): text, number, or array of numbers. */
  Tags: { [name: string]: string | number | null | (number | null)[] };
  /** The embedded thumbnail's tags (IFD1), the same way. */
  Thumbnail: { [name: string]: string | number | null | (number | null)[] };
}

/** Result of JPEGMetadata. */
interface JPEGMeta {
  /** The file could be read as a JPEG image. */
  Valid: boolean;
  /** Width in pixels. */
  Width: number;
  /** Height in pixels. */
  Height: number;
  /** Its EXIF data. */
  Exif: ExifRecord;
}

/** Result of PNGMetadata. */
interface PNGMeta {
  /** The file could be read as a PNG image. */
  Valid: boolean;
  /** Width in pixels. */
  Width: number;
  /** Height in pixels. */
  Height: number;
}

/** Reads a JPEG file's header: validity, size and EXIF data. */
declare function JPEGMetadata(path: string): JPEGMeta;
/** Reads a PNG file's header: validity and size. */
declare function PNGMetadata(path: string): PNGMeta;
/** Shrinks a JPEG in place to fit width × height (0: no limit) at quality 1–100 (else 75); never enlarges. */
declare function JPEGResample(path: string, width: number, height: number, quality: number): boolean;
/** Shrinks a PNG in place to fit width × height (0: no limit); never enlarges. */
declare function PNGResample(path: string, width: number, height: number): boolean;

// ---- watchers ------------------------------------------------------------------------

/** Watches local folders through the operating system's change notifications. */
declare class FsWatcher {
  /** Opens the watch (null when the system refuses one; the program log says why). */
  constructor();
  /** A change is returned only once it is at least this many seconds old. */
  DelayBySeconds: number;
  /** Report creations (default true). */
  NotifyCreate: boolean;
  /** Report writes (default true). */
  NotifyWrite: boolean;
  /** Report removals (default true). */
  NotifyRemove: boolean;
  /** Report renames (default true). */
  NotifyRename: boolean;
  /** Report attribute changes (default true). */
  NotifyChmod: boolean;
  /** Name patterns of the files to report; empty reports all. */
  InclusionFilter: string[];
  /** Name patterns of files never to report. */
  ExclusionFilter: string[];
  /** Adds an existing folder (a missing one ends the job). */
  WatchDir(path: string, recursive: boolean): boolean;
  /** Starts receiving notifications; call it once. */
  Start(): boolean;
  /** The pending changes. */
  Events(): NotificationObj[];
}

/** Polls remote folders through a connected file client and reports changes. */
declare class RemoteWatcher {
  /** A watcher over `client`, which must be connected before Start and Events. */
  constructor(client: RemoteFileClient);
  /** A change is returned only once it is at least this many seconds old. */
  DelayBySeconds: number;
  /** Report CREATE changes (default true). */
  NotifyCreate: boolean;
  /** Report REMOVE changes (default true). */
  NotifyRemove: boolean;
  /** Report MODIFY changes (default true). */
  NotifyModify: boolean;
  /** Name patterns of the files to watch; empty means "*". */
  InclusionFilter: string[];
  /** Name patterns of files to ignore. */
  ExclusionFilter: string[];
  /** Adds a remote folder (adding it again replaces its flag). */
  WatchDir(path: string, recursive: boolean): boolean;
  /** Takes the first listing of the watched folders. */
  Start(): boolean;
  /** Lists again and returns the changes old enough. */
  Events(): NotificationObj[];
}

/** The changes between two listings (CREATE, MODIFY, REMOVE), compared by Name. */
declare function ComputeDiffForNotif(current: DirList[], previous: DirList[]): NotificationObj[];

// ---- HTTP and SQL --------------------------------------------------------------------

/** An HTTP client: builder methods set up the request, verb methods send it. */
declare class HttpCli {
  /** A client with empty settings. */
  constructor();
  /** Internal settings; scripts leave it alone. */
  readonly _meta: unknown;
  /** Sets the URL. */
  Url(url: string): this;
  /** Sets the Accept header. */
  Accept(mediaType: string): this;
  /** Sends "Authorization: Basic <key>" with the key unchanged. */
  ApiKey(key: string): this;
  /** Sets HTTP basic authentication. */
  BasicAuth(user: string, password: string): this;
  /** Sends "Authorization: Bearer <token>". */
  Bearer(token: string): this;
  /** Adds or replaces a URL-encoded form field. */
  FormField(name: string, value: string): this;
  /** Adds or replaces a request header. */
  Header(name: string, value: string): this;
  /** Accepts any server certificate from now on. */
  InsecureSkipVerify(): this;
  /** Sets the request body. */
  ReqBody(text: string): this;
  /** Limits the whole exchange to this many seconds (0: no limit). */
  Timeout(seconds: number): this;
  /** Sets the User-Agent header. */
  UserAgent(text: string): this;
  /** Sends a GET request. */
  Get(): HttpCallResult;
  /** Sends a POST request. */
  Post(): HttpCallResult;
  /** Sends a PATCH request. */
  Patch(): HttpCallResult;
  /** Sends a PUT request. */
  Put(): HttpCallResult;
  /** Sends a HEAD request. */
  Head(): HttpCallResult;
  /** Sends a DELETE request. */
  Delete(): HttpCallResult;
  /** Sends a request with the given method name. */
  Do(method: string): HttpCallResult;
}

/** The response of one HttpCli request. */
interface HttpCallResult {
  /** Whether a response was received. */
  IsValid(): boolean;
  /** The status code; 0 without a response. */
  StatusCode(): number;
  /** The body as text. */
  BodyAsString(): string;
  /** The body as bytes. */
  BodyAsBytes(): number[];
  /** Streams the body into a file. */
  BodySaveToFile(path: string): boolean;
  /** The Content-Type header. */
  ContentType(): string;
  /** The declared length; -1 when none, 0 without a response. */
  ContentLength(): number;
  /** Response headers by canonical name (first value each). */
  Headers(): { [name: string]: string };
  /** Transfer encodings of the response. */
  Encoding(): string[];
  /** Cookies the response sets. */
  Cookies(): HttpCookie[];
}

/** An SQL client for mysql, postgres, sqlite and the other drivers of the README. */
declare class SqlCli {
  /** A client without a connection. */
  constructor();
  /** Internal settings and connection; scripts leave it alone. */
  readonly _meta: unknown;
  /** Chooses the driver ("sqlite", "postgres", "mysql", ...). */
  Driver(name: string): this;
  /** Sets the driver's connection string. */
  ConnString(text: string): this;
  /** Opens the connection; a failure ends the job. */
  Connect(): boolean;
  /** Runs a statement with positional parameters. */
  Exec(statement: string, params?: any[]): SqlExecResult;
  /** Runs a query: one object per row, by column name. */
  Query(statement: string, params?: any[]): Array<{ [column: string]: any }>;
  /** Closes the connection. */
  Close(): boolean;
}

/** The result of SqlCli.Exec. */
interface SqlExecResult {
  /** The ID of the inserted row (an exception when the driver cannot tell). */
  LastInsertId(): number;
  /** The number of rows changed (an exception when the driver cannot tell). */
  RowsAffected(): number;
}

// ---- remote file clients -------------------------------------------------------------

/** What every remote file client offers. */
interface RemoteFileClient {
  /** Transfer options. */
  Options: ClientOpts;
  /** Ends the connection. */
  Close(): boolean;
  /** Opens the connection from the client's fields. */
  Connect(): boolean;
  /** Removes one empty remote folder. */
  DelDir(path: string): boolean;
  /** Removes a remote folder with everything below it. */
  DelTree(path: string): boolean;
  /** Removes one remote file. */
  Delete(path: string): boolean;
  /** Downloads the files matching a remote pattern into a local folder. */
  Download(remotePattern: string, localFolder: string): boolean;
  /** Downloads recursively. */
  DownloadR(remotePattern: string, localFolder: string): boolean;
  /** Downloads, re-creating the remote folder path below the local folder minus `n` leading elements. */
  DownloadWithPath(remotePattern: string, localFolder: string, n: number): boolean;
  /** The recursive form of DownloadWithPath. */
  DownloadWithPathR(remotePattern: string, localFolder: string, n: number): boolean;
  /** The entries of a remote folder, filtered by All, FilesOnly or DirsOnly. */
  ListDir(path: string, type: ListingFilter): DirList[];
  /** The entries of the whole tree below a remote folder. */
  ListDirR(path: string, type: ListingFilter): DirList[];
  /** The files of a remote folder whose names match the mask. */
  ListFiles(path: string, mask: string): DirList[];
  /** The matching files of the whole tree. */
  ListFilesR(path: string, mask: string): DirList[];
  /** Creates a remote folder with its missing parents. */
  MakeDir(path: string): boolean;
  /** Renames a remote folder. */
  RenDir(oldPath: string, newPath: string): boolean;
  /** Renames a remote file. */
  Rename(oldPath: string, newPath: string): boolean;
  /** Binds the client to the running job; the constructor does it already. */
  SetMeta(): boolean;
  /** Looks up one remote path. */
  Stat(path: string): StatObj;
  /** Uploads the files matching a local pattern into a remote folder. */
  Upload(localPattern: string, remoteFolder: string): boolean;
  /** Uploads recursively. */
  UploadR(localPattern: string, remoteFolder: string): boolean;
  /** Uploads, re-creating the local folder path below the remote folder minus `n` leading elements. */
  UploadWithPath(localPattern: string, remoteFolder: string, n: number): boolean;
  /** The recursive form of UploadWithPath. */
  UploadWithPathR(localPattern: string, remoteFolder: string, n: number): boolean;
}

interface SftpClient extends RemoteFileClient {}
/** An SFTP client. */
declare class SftpClient {
  /** A client with default Options. */
  constructor();
  /** Server address as "host:port" (the port is required). */
  Host: string;
  /** Login name. */
  User: string;
  /** Password. */
  Pass: string;
  /** Name of a stored secret holding the password; wins over Pass. */
  PassFromSecret: string;
  /** Path of a private-key file (OpenSSH, PEM or PuTTY .ppk). */
  KeyFile: string;
  /** Pass phrase of the key file. */
  KeyFilePass: string;
  /** Name of a stored secret holding the pass phrase; wins over KeyFilePass. */
  KeyFileSecret: string;
  /** The server's authentication banner, set by Connect. */
  HostID: string;
  /** Host key algorithm, set by Connect. */
  HostKeyType: string;
  /** Expected MD5 host key fingerprint (hex); the server's after Connect. */
  HostKeyMD5: string;
  /** Expected SHA-1 host key fingerprint (hex); the server's after Connect. */
  HostKeySHA1: string;
  /** Expected SHA-256 host key fingerprint (hex); the server's after Connect. */
  HostKeySHA256: string;
  /** Seconds a read or write may wait without progress (default 60; 0: no limit). */
  InactivityTimeout: number;
}

interface FtpsClient extends RemoteFileClient {}
/** An FTP or FTPS client. */
declare class FtpsClient {
  /** A client with default Options. */
  constructor();
  /** Server address as "host:port" (the port is required). */
  Host: string;
  /** Login name. */
  User: string;
  /** Password. */
  Pass: string;
  /** Name of a stored secret holding the password; wins over Pass. */
  PassFromSecret: string;
  /** TLSNone, TLSExplicit or TLSImplicit. */
  TLS: 0 | 1 | 2;
  /** Accept any server certificate. */
  TrustInsecureCerts: boolean;
  /** Use the address of a PASV reply even when it differs from the server's. */
  TrustPasvAddress: boolean;
  /** Sets the transfer mode: ModeBinary or ModeASCII. */
  SetMode(mode: 0 | 1): boolean;
}

interface S3Client extends RemoteFileClient {}
/** An Amazon S3 (or S3-compatible) bucket client. */
declare class S3Client {
  /** A client with default Options. */
  constructor();
  /** The store's region. */
  Region: string;
  /** Bucket name. */
  Bucket: string;
  /** Access key ID; empty takes the AWS_* environment variables. */
  APIKeyID: string;
  /** Secret access key. */
  APIKeySecret: string;
  /** Name of a stored secret holding the secret access key; wins over APIKeySecret. */
  APIKeySecretFromSecret: string;
  /** Take modification times from the "ombrixts" metadata entry. */
  UseMetadataWhenListing: boolean;
  /** "scheme://host[:port]" of an S3-compatible service; empty for AWS. */
  Endpoint: string;
  /** Allow plain http to an endpoint that is not on loopback. */
  AllowPlainHttp: boolean;
}

interface AzureClient extends RemoteFileClient {}
/** An Azure Blob Storage container client. */
declare class AzureClient {
  /** A client with default Options. */
  constructor();
  /** Container name. */
  Container: string;
  /** Storage account name. */
  AccountName: string;
  /** Shared key of the account (base64). */
  AccountKey: string;
  /** Name of a stored secret holding the account key; wins over AccountKey. */
  AccountKeyFromSecret: string;
  /** Take modification times from the "ombrixts" metadata entry. */
  UseMetadataWhenListing: boolean;
  /** Blob service URL, account path included; empty for the public service. */
  Endpoint: string;
}

interface GCSClient extends RemoteFileClient {}
/** A Google Cloud Storage bucket client. */
declare class GCSClient {
  /** A client with default Options. */
  constructor();
  /** Bucket name. */
  Bucket: string;
  /** Path of a JSON credentials file; empty uses the environment's default credentials. */
  CredentialsFile: string;
  /** Take modification times from the "ombrixts" metadata entry. */
  UseMetadataWhenListing: boolean;
  /** JSON API base URL (emulators, private endpoints); empty: STORAGE_EMULATOR_HOST, else Google's. */
  Endpoint: string;
}

// ---- message queues ------------------------------------------------------------------

/** What both AMQP clients offer. */
interface AmqpQueueClient {
  /** Broker address (amqp:// or amqps:// URL). */
  URL: string;
  /** User name. */
  User: string;
  /** Password. */
  Pass: string;
  /** Name of a stored secret holding the password; wins over Pass. */
  PassFromSecret: string;
  /** Connects to the broker. */
  Connect(): boolean;
  /** Starts receiving the messages of a queue in the background. */
  MonitorQueue(queue: string): void;
  /** Takes the messages received so far. */
  GetMessages(): AmqpMsg[];
  /** Closes the connection. */
  Close(): boolean;
  /** Binds the client to the running job; the constructor does it already. */
  SetMeta(): boolean;
}

interface AmqpClient091 extends AmqpQueueClient {}
/** An AMQP 0.9.1 (RabbitMQ) queue client. */
declare class AmqpClient091 {
  /** A client without a connection. */
  constructor();
}

interface AmqpClient10 extends AmqpQueueClient {}
/** An AMQP 1.0 queue client. */
declare class AmqpClient10 {
  /** A client without a connection. */
  constructor();
}

// ---- event loop, console and modules -------------------------------------------------

/** Calls `callback` once after `ms` milliseconds; the job waits for pending timers. */
declare function setTimeout(callback: (...args: any[]) => void, ms?: number, ...args: any[]): number;
/** Calls `callback` every `ms` milliseconds until cleared. */
declare function setInterval(callback: (...args: any[]) => void, ms?: number, ...args: any[]): number;
/** Cancels a timeout. */
declare function clearTimeout(id: number | undefined): void;
/** Cancels an interval. */
declare function clearInterval(id: number | undefined): void;

/** Console output on standard error, formatted with util.format rules. */
declare var console: {
  /** Prints a formatted line (util.format rules). */
  log(...data: any[]): void;
  /** Same as log. */
  info(...data: any[]): void;
  /** Same as log. */
  debug(...data: any[]): void;
  /** Prints a warning line. */
  warn(...data: any[]): void;
  /** Prints an error line. */
  error(...data: any[]): void;
};

/** Loads a CommonJS module: "util", "console", a relative path, or a name in the module folders. */
declare function require(name: string): any;
