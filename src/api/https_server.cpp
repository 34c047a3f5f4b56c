#include "api/https_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api/tls_setup.h"

namespace ombrix::api {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// After an accept failure that a moment may cure (no free descriptors, a connection
// reset before it was taken), the listener waits this long and tries again.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

class Session;

// What the listener and every session share.
struct ServerState {
  const HttpsServerOptions& options;
  const Router& router;
  ssl::context& tls;
  std::atomic<bool> stopping{false};  // set once, under `mu`
  std::mutex mu;
  std::condition_variable session_ended;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;  // under `mu`

  net::thread_pool* long_requests = nullptr;  // runs the long requests; null: none is long
  std::atomic<int> long_requests_taken{0};    // long requests queued or in progress
};

std::string Text(beast::string_view view) { return std::string(view.data(), view.size()); }

std::string HostText(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// Headers that describe the connection and the framing: the transport sets them.
bool TransportHeader(std::string_view name) {
  for (beast::string_view own : {"Content-Length", "Connection", "Transfer-Encoding", "Keep-Alive"}) {
    if (beast::iequals(beast::string_view(name.data(), name.size()), own)) return true;
  }
  return false;
}

bool Printable(std::string_view text) { return text.find_first_of("\r\n", 0) == std::string_view::npos; }

bool AsksToClose(const Response& response) {
  std::string connection = response.headers.Get("Connection");
  for (char& c : connection) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return connection.find("close") != std::string::npos;
}

// The status that refuses the request's transfer codings, or 0 when they are fine: none,
// or "chunked" alone. When the last coding is not chunked the body has no length that
// the service and a proxy in front of it would agree on: the parser would take the body
// for an empty one and read it as the next request. Any other coding (gzip, ...) the
// service does not decode. RFC 9112 sections 6.1 and 6.3 ask for 400 and 501.
int TransferCodingRefusal(const http::request_header<>& header) {
  std::vector<std::string> codings;
  auto [field, end] = header.equal_range(http::field::transfer_encoding);
  for (; field != end; ++field) {
    std::string_view rest(field->value().data(), field->value().size());
    for (;;) {
      std::size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      std::size_t first = item.find_first_not_of(" \t");
      if (first != std::string_view::npos) {
        std::string coding(item.substr(first, item.find_last_not_of(" \t") + 1 - first));
        for (char& ch : coding) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        codings.push_back(std::move(coding));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (codings.empty()) return header.count(http::field::transfer_encoding) ? 400 : 0;
  if (codings.back() != "chunked") return 400;
  return codings.size() == 1 ? 0 : 501;
}

bool HttpParseError(const error_code& ec) {
  static const auto& category = http::make_error_code(http::error::bad_method).category();
  return ec.category() == category && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// One TLS connection: the handshake, then requests answered one at a time in the
// order they arrive, until either side ends the connection. Every step runs on the
// connection's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, ServerState& state) : state_(state), stream_(std::move(socket), state.tls) {
    error_code ec;
    tcp::endpoint peer = Lowest().socket().remote_endpoint(ec);
    if (!ec) {
      peer_address_ = HostText(peer.address());
      peer_port_ = std::to_string(peer.port());
    }
  }

  ~Session() {
    std::lock_guard lock(state_.mu);
    state_.sessions.erase(this);
    state_.session_ended.notify_all();
  }

  // Starts serving unless the server is stopping; then the connection just closes.
  void Start() {
    {
      std::lock_guard lock(state_.mu);
      if (state_.stopping) return;
      state_.sessions.emplace(this, weak_from_this());
    }
    net::dispatch(stream_.get_executor(), beast::bind_front_handler(&Session::Handshake, shared_from_this()));
  }

  // From Shutdown: a connection that is not in the middle of a request closes now.
  // The posted work holds no reference: a session that ends meanwhile just ends, and
  // nothing keeps it alive should the io_context run out of work first.
  void PostStopIfIdle() {
    net::post(stream_.get_executor(), [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      bool between_requests = self->phase_ == Phase::kWaiting && self->buffer_.size() == 0;
      if (self->phase_ == Phase::kHandshake || between_requests) self->Close();
    });
  }

  void PostClose() {
    net::post(stream_.get_executor(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Close();
    });
  }

 private:
  enum class Phase { kHandshake, kWaiting, kReading, kAnswering, kClosing };
  using Parser = http::request_parser<http::string_body>;

  const HttpsServerOptions& options() const { return state_.options; }
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  void Handshake() {
    Lowest().expires_after(options().handshake_timeout);
    stream_.async_handshake(ssl::stream_base::server,
                            beast::bind_front_handler(&Session::OnHandshake, shared_from_this()));
  }

  void OnHandshake(error_code ec) {
    if (ec) return Close();
    ReadHeader();
  }

  void ReadHeader() {
    bool idle = buffer_.size() == 0;
    if (state_.stopping && idle) return Close();
    phase_ = Phase::kWaiting;
    parser_.emplace();
    parser_->header_limit(options().header_limit);
    parser_->body_limit(options().body_limit);
    Lowest().expires_after(idle && answered_ > 0 ? options().idle_timeout : options().header_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
  }

  void OnHeader(error_code ec, std::size_t) {
    if (ec) return OnReadError(ec);
    phase_ = Phase::kReading;
    if (int refusal = TransferCodingRefusal(parser_->get()); refusal != 0)
      return Refuse(refusal, refusal == 400 ? "Bad Request" : "Not Implemented");
    if (parser_->is_done()) return Answer();
    const auto& request = parser_->get();
    if (request.version() >= 11 && beast::iequals(request[http::field::expect], "100-continue")) {
      // The client waits for this before it sends the body it announced.
      interim_.emplace(http::status::continue_, request.version());
      Lowest().expires_after(options().write_timeout);
      http::async_write(stream_, *interim_,
                        beast::bind_front_handler(&Session::OnContinue, shared_from_this()));
      return;
    }
    ReadBody();
  }

  void OnContinue(error_code ec, std::size_t) {
    if (ec) return Close();
    ReadBody();
  }

  void ReadBody() {
    Lowest().expires_after(options().body_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::OnBody, shared_from_this()));
  }

  void OnBody(error_code ec, std::size_t) {
    if (ec) return OnReadError(ec);
    Answer();
  }

  // A request that cannot be served is refused once, and the connection ends; the
  // peer leaving, a time limit or a TLS failure just end it.
  void OnReadError(error_code ec) {
    if (ec == http::error::body_limit) return Refuse(413, "Request Entity Too Large");
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return Refuse(431, "Request Header Fields Too Large");
    }
    if (HttpParseError(ec)) return Refuse(400, "Bad Request");
    Close();
  }

  void Refuse(int status, const std::string& text) {
    Response response;
    response.Message(status, text);
    unread_input_ = true;
    Write(response, 11, false, false);
  }

  // One request with its answer, and what the answer's framing needs of the request.
  struct Exchange {
    Request request;
    Response response;
    unsigned version = 11;
    bool head = false;
    bool keep_alive = false;
  };

  void Answer() {
    phase_ = Phase::kAnswering;
    ++answered_;
    auto& message = parser_->get();
    auto exchange = std::make_shared<Exchange>();
    exchange->version = message.version();
    exchange->head = message.method() == http::verb::head;
    exchange->keep_alive = message.keep_alive();
    exchange->request = ToRequest(message);
    if (state_.long_requests && options().long_request && options().long_request(exchange->request)) {
      return AnswerLong(std::move(exchange));
    }
    Route(*exchange);
    Finish(*exchange);
  }

  // Serves a long request on the long requests' threads; its answer is written back on
  // the connection's strand. Nothing else happens on the connection meanwhile.
  void AnswerLong(std::shared_ptr<Exchange> exchange) {
    const int limit = std::max(1, options().long_request_threads) + std::max(0, options().long_request_queue);
    if (state_.long_requests_taken.fetch_add(1) >= limit) {
      state_.long_requests_taken.fetch_sub(1);
      exchange->response.Message(503, "Service busy: too many long requests at once, try again later");
      return Finish(*exchange);
    }
    net::post(*state_.long_requests, [self = shared_from_this(), exchange] {
      self->Route(*exchange);
      self->state_.long_requests_taken.fetch_sub(1);
      net::post(self->stream_.get_executor(), [self, exchange] { self->Finish(*exchange); });
    });
  }

  void Route(Exchange& exchange) {
    Request& request = exchange.request;
    Response& response = exchange.response;
    Context ctx{request, response};
    ctx.client_address = ClientAddress(request, options().proxed);
    try {
      state_.router.Serve(ctx);
    } catch (const std::exception& e) {
      std::cerr << "ombrix: " << request.method << " " << request.path << " failed: " << e.what() << "\n";
      response = Response();
      response.Empty(500);
    } catch (...) {
      std::cerr << "ombrix: " << request.method << " " << request.path << " failed\n";
      response = Response();
      response.Empty(500);
    }
  }

  void Finish(Exchange& exchange) {
    bool keep_alive = exchange.keep_alive && answered_ < options().max_requests_per_connection &&
                      !state_.stopping && !AsksToClose(exchange.response);
    Write(exchange.response, exchange.version, exchange.head, keep_alive);
  }

  Request ToRequest(http::request<http::string_body>& message) const {
    Request request;
    request.method = Text(message.method_string());
    std::string target = Text(message.target());
    std::size_t mark = target.find('?');
    request.path = target.substr(0, mark);
    if (mark != std::string::npos) request.query = target.substr(mark + 1);
    for (const auto& field : message) request.headers.Add(Text(field.name_string()), Text(field.value()));
    request.body = std::move(message.body());
    request.remote_address = peer_address_;
    request.remote_port = peer_port_;
    return request;
  }

  // Moves the body out of `response`: a list can be megabytes long.
  void Write(Response& response, unsigned version, bool head, bool keep_alive) {
    int status = response.status >= 100 && response.status <= 999 ? response.status : 500;
    answer_.emplace();
    answer_->version(version);
    answer_->result(static_cast<unsigned>(status));
    for (const auto& [name, value] : response.headers.all()) {
      if (!TransportHeader(name) && Printable(name) && Printable(value)) answer_->insert(name, value);
    }
    if (answer_->find(http::field::date) == answer_->end()) answer_->set(http::field::date, HttpDate());
    bool bodiless = status < 200 || status == 204 || status == 304;
    if (!bodiless) {
      answer_->content_length(response.body.size());
      if (!head) answer_->body() = std::move(response.body);
    }
    answer_->keep_alive(keep_alive);
    keep_alive_ = keep_alive;
    Lowest().expires_after(options().write_timeout);
    http::async_write(stream_, *answer_, beast::bind_front_handler(&Session::OnWrite, shared_from_this()));
  }

  void OnWrite(error_code ec, std::size_t) {
    answer_.reset();
    if (ec) return Close();
    if (unread_input_) return Drain();
    if (!keep_alive_) return SayGoodbye();
    ReadHeader();
  }

  // Ends TLS with close_notify, waiting briefly for the peer's.
  void SayGoodbye() {
    phase_ = Phase::kClosing;
    Lowest().expires_after(options().close_timeout);
    stream_.async_shutdown([self = shared_from_this()](error_code) { self->Close(); });
  }

  // After a refusal the client may still be sending what it announced. Closing a
  // socket with unread input makes the system reset the connection, and a reset can
  // destroy the refusal before the client reads it; so the sending side closes first
  // and the input is read and dropped until the client closes or time runs out.
  void Drain() {
    phase_ = Phase::kClosing;
    error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    Lowest().expires_after(options().close_timeout);
    DrainMore();
  }

  void DrainMore() {
    Lowest().async_read_some(net::buffer(scratch_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->Close();
      self->DrainMore();
    });
  }

  void Close() {
    phase_ = Phase::kClosing;
    Lowest().close();
  }

  ServerState& state_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::optional<http::response<http::empty_body>> interim_;
  std::optional<http::response<http::string_body>> answer_;
  std::array<char, 16384> scratch_;
  std::string peer_address_, peer_port_;
  Phase phase_ = Phase::kHandshake;
  int answered_ = 0;
  bool keep_alive_ = false;
  bool unread_input_ = false;
};

bool TransientAcceptError(const error_code& ec) {
  return ec == net::error::connection_aborted || ec == net::error::connection_reset ||
         ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec == net::error::try_again || ec == net::error::interrupted ||
         ec == net::error::timed_out || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

class HttpsServer::Impl {
 public:
  Impl(HttpsServerOptions options, const Router& router)
      : options_(std::move(options)), state_{options_, router, tls_} {
    if (options_.long_request) {
      long_requests_.emplace(static_cast<std::size_t>(std::max(1, options_.long_request_threads)));
      state_.long_requests = &*long_requests_;
    }
  }

  ListenResult Listen();
  std::optional<std::string> Serve();
  bool Shutdown(std::chrono::milliseconds limit);
  bool Responsive(std::chrono::milliseconds limit);
  int port() const { return port_; }

 private:
  enum class Mode { kIdle, kListening, kServing, kStopped };

  void Accept();
  void OnAccept(error_code ec, tcp::socket socket);
  void Run();
  std::vector<std::weak_ptr<Session>> Sessions();  // REQUIRES: state_.mu held

  // Sessions refer to the options, the TLS context and the shared state, so those are
  // declared before the io_context, whose destruction destroys the last sessions.
  HttpsServerOptions options_;
  OcspStaple staple_;
  ssl::context tls_{ssl::context::tls_server};
  ServerState state_;
  Mode mode_ = Mode::kIdle;                 // under state_.mu
  std::optional<std::string> serve_error_;  // under state_.mu
  int port_ = 0;
  net::io_context io_{std::max(1, options_.threads)};
  tcp::acceptor acceptor_{net::make_strand(io_)};
  net::steady_timer retry_{acceptor_.get_executor()};
  // Destroyed before the io_context: its destructor waits for a long request still in
  // progress, whose answer is then posted to a connection's strand.
  std::optional<net::thread_pool> long_requests_;
};

ListenResult HttpsServer::Impl::Listen() {
  ListenResult result;
  std::string error = LoadServerCertificate(tls_.native_handle(), options_.cert_file, options_.key_file);
  if (error.empty()) {
    staple_ = FetchOcspStaple(options_.cert_file, options_.ocsp_timeout);
    result.ocsp_warning = staple_.warning;
    if (staple_.warning.empty()) AttachOcspStaple(tls_.native_handle(), &staple_);
    error = ApplyServerTlsParameters(tls_.native_handle());
  }
  if (!error.empty()) return {ListenFailure::kTls, error, result.ocsp_warning};

  error_code ec;
  tcp::resolver resolver(io_);
  auto found = resolver.resolve(options_.bind_address, std::to_string(options_.port),
                                tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  std::string where = options_.bind_address + ":" + std::to_string(options_.port);
  if (ec || found.empty())
    return {ListenFailure::kListener, "cannot resolve " + where + ": " + ec.message(), {}};
  tcp::endpoint endpoint = found.begin()->endpoint();
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) port_ = acceptor_.local_endpoint(ec).port();
  if (ec) {
    error_code ignored;
    acceptor_.close(ignored);
    return {ListenFailure::kListener, "cannot listen on " + where + ": " + ec.message(), result.ocsp_warning};
  }
  std::lock_guard lock(state_.mu);
  mode_ = Mode::kListening;
  return result;
}

std::optional<std::string> HttpsServer::Impl::Serve() {
  {
    std::lock_guard lock(state_.mu);
    if (mode_ == Mode::kStopped) return std::nullopt;
    if (mode_ != Mode::kListening) return "the server is not listening";
    mode_ = Mode::kServing;
  }
  Accept();
  std::vector<std::thread> helpers;
  for (int i = 1; i < options_.threads; ++i) helpers.emplace_back([this] { Run(); });
  Run();
  for (auto& helper : helpers) helper.join();
  std::lock_guard lock(state_.mu);
  mode_ = Mode::kStopped;
  return serve_error_;
}

// An exception that escapes a session ends that session only: its last owner was the
// handler that threw. The thread goes back to serving the others.
void HttpsServer::Impl::Run() {
  for (;;) {
    try {
      io_.run();
      return;
    } catch (const std::exception& e) {
      std::cerr << "ombrix: HTTPS connection failed: " << e.what() << "\n";
    }
  }
}

void HttpsServer::Impl::Accept() {
  acceptor_.async_accept(net::make_strand(io_),
                         [this](error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void HttpsServer::Impl::OnAccept(error_code ec, tcp::socket socket) {
  if (!acceptor_.is_open() || ec == net::error::operation_aborted) return;  // Shutdown closed it
  if (ec && TransientAcceptError(ec)) {
    retry_.expires_after(kAcceptRetryDelay);
    retry_.async_wait([this](error_code waited) {
      if (!waited && acceptor_.is_open()) Accept();
    });
    return;
  }
  if (ec) {
    {
      std::lock_guard lock(state_.mu);
      serve_error_ = "cannot accept connections: " + ec.message();
    }
    error_code ignored;
    acceptor_.close(ignored);
    io_.stop();
    return;
  }
  std::make_shared<Session>(std::move(socket), state_)->Start();
  Accept();
}

std::vector<std::weak_ptr<Session>> HttpsServer::Impl::Sessions() {
  std::vector<std::weak_ptr<Session>> sessions;
  for (auto& [raw, weak] : state_.sessions) sessions.push_back(weak);
  return sessions;
}

bool HttpsServer::Impl::Shutdown(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::weak_ptr<Session>> sessions;
  {
    std::lock_guard lock(state_.mu);
    state_.stopping = true;
    if (mode_ != Mode::kServing) {
      // Nothing runs on the io_context: the listener can be closed right here.
      error_code ignored;
      acceptor_.close(ignored);
      mode_ = Mode::kStopped;
      return true;
    }
    sessions = Sessions();
  }
  auto listener_closed = std::make_shared<std::promise<void>>();
  std::future<void> closed = listener_closed->get_future();
  net::post(acceptor_.get_executor(), [this, listener_closed] {
    error_code ignored;
    retry_.cancel();
    acceptor_.close(ignored);
    listener_closed->set_value();
  });
  // Outside the lock: the reference taken here may be a session's last, and its
  // destructor takes the lock.
  for (auto& weak : sessions) {
    if (auto session = weak.lock()) session->PostStopIfIdle();
  }

  bool finished = closed.wait_until(deadline) == std::future_status::ready;
  std::unique_lock lock(state_.mu);
  finished =
      finished && state_.session_ended.wait_until(lock, deadline, [&] { return state_.sessions.empty(); });
  if (finished) return true;
  sessions = Sessions();
  lock.unlock();
  for (auto& weak : sessions) {
    if (auto session = weak.lock()) session->PostClose();
  }
  io_.stop();
  return false;
}

bool HttpsServer::Impl::Responsive(std::chrono::milliseconds limit) {
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> done = ran->get_future();
  net::post(io_, [ran] { ran->set_value(); });
  return done.wait_for(limit) == std::future_status::ready;
}

HttpsServer::HttpsServer(HttpsServerOptions options, const Router& router)
    : impl_(std::make_unique<Impl>(std::move(options), router)) {}
HttpsServer::~HttpsServer() = default;
ListenResult HttpsServer::Listen() { return impl_->Listen(); }
int HttpsServer::port() const { return impl_->port(); }
std::optional<std::string> HttpsServer::Serve() { return impl_->Serve(); }
bool HttpsServer::Shutdown(std::chrono::milliseconds limit) { return impl_->Shutdown(limit); }
bool HttpsServer::Responsive(std::chrono::milliseconds limit) { return impl_->Responsive(limit); }

}  // namespace ombrix::api
