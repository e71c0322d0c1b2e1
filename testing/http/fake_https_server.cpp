#include "testing/http/fake_https_server.h"

#include <stdexcept>

#include "testing/support/patience.h"

namespace kvtest {

std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);  // httplib::Headers compares names without regard to case
  return it == headers.end() ? std::string() : it->second;
}

FakeHttpsServer::FakeHttpsServer(const TestPki& pki, std::size_t threads, std::size_t keepAliveRequests)
    : certFile_(pki.serverCertFile), keyFile_(pki.serverKeyFile), threads_(threads), keepAliveRequests_(keepAliveRequests) {
  start(0);
}

void FakeHttpsServer::start(int port) {
  server_ = std::make_unique<httplib::SSLServer>(certFile_.c_str(), keyFile_.c_str());
  if (!server_->is_valid()) throw std::runtime_error("fake https server: certificate not usable");
  // Each kept-alive connection occupies one worker, so the pool size bounds how many clients can
  // be served in parallel.
  if (threads_ > 0) server_->new_task_queue = [threads = threads_] { return new httplib::ThreadPool(threads); };
  // Short keep-alive so that stopping never waits long for a client's idle connection.
  server_->set_keep_alive_timeout(1);
  server_->set_keep_alive_max_count(keepAliveRequests_);
  SSL_CTX* context = server_->ssl_context();
  // The server object is stored as the context's app data so that the info callback, which cannot
  // capture anything, can find it and count completed handshakes.
  SSL_CTX_set_app_data(context, this);
  SSL_CTX_set_info_callback(context, [](const SSL* ssl, int where, int) {
    if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
    ++static_cast<FakeHttpsServer*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)))->handshakes_;
  });
  // Headers and body go out in separate writes; with Nagle on, each answer waits for the client's
  // delayed ACK (about 40 ms).
  server_->set_tcp_nodelay(true);
  // Catch-all routes (the body is read before they run); the table behind them may change at any time.
  auto route = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  server_->Get(".*", route);
  server_->Post(".*", route);
  server_->Put(".*", route);
  server_->Patch(".*", route);
  server_->Delete(".*", route);
  server_->Options(".*", route);
  // Port 0 asks for any free port and keeps it in port_; Restart passes that port back in, so URLs
  // handed out earlier stay valid.
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake https server: cannot bind 127.0.0.1");
  } else if (!server_->bind_to_port("127.0.0.1", port)) {
    throw std::runtime_error("fake https server: cannot bind 127.0.0.1:" + std::to_string(port) + " again");
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // cpp-httplib 0.11 has no wait_until_ready.
  auto deadline = std::chrono::steady_clock::now() + patient(std::chrono::seconds(30));
  // Checks every millisecond until the server runs; on timeout, Stop joins the listening thread
  // before the exception is thrown.
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      Stop();
      throw std::runtime_error("fake https server: did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void FakeHttpsServer::Restart() {
  Stop();
  {
    std::lock_guard lock(mutex_);
    // Cleared so that handlers holding after the restart wait again instead of returning at once.
    stopped_ = false;
  }
  start(port_);
}

FakeHttpsServer::~FakeHttpsServer() { Stop(); }

std::string FakeHttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeHttpsServer::Handle(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[{method, path}] = std::make_shared<Handler>(std::move(handler));
}

std::vector<RecordedRequest> FakeHttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeHttpsServer::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void FakeHttpsServer::HoldUntilStopped(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  stopping_.wait_for(lock, limit, [this] { return stopped_; });
}

void FakeHttpsServer::Stop() {
  {
    std::lock_guard lock(mutex_);
    // The flag is set and waiters are woken before the server stops, so a handler held in
    // HoldUntilStopped returns and the join need not wait out its limit.
    stopped_ = true;
  }
  stopping_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

void FakeHttpsServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  std::shared_ptr<Handler> handler;
  {
    std::lock_guard lock(mutex_);
    // Every request is recorded, including one that ends in a 404.
    requests_.push_back(
        {req.method, req.path, req.target, req.headers, req.params, req.body, req.remote_port});
    // cpp-httplib answers HEAD with the GET route.
    auto it = handlers_.find({req.method == "HEAD" ? "GET" : req.method, req.path});
    if (it != handlers_.end()) handler = it->second;
  }
  // The handler runs outside the lock through its own shared_ptr. It may therefore call Handle,
  // requests or HoldUntilStopped, and a replacement registered meanwhile cannot destroy it
  // mid-call.
  if (handler) {
    (*handler)(req, res);
  } else {
    res.status = 404;
    res.set_content("no handler", "text/plain");
  }
}

}  // namespace kvtest
