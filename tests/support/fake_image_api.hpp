// A stand-in for the image providers on the loopback server: the OpenAI-style generations and
// edits endpoints, the asynchronous submit and its task polls, Gemini's generateContent and result
// downloads. Each endpoint answers from its own queue of scripted replies (the last one repeats),
// and every request is recorded. Also: a recording HTTP proxy that forwards to a loopback port.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"

namespace quelt_test {

enum class ImageEndpoint { Generations, Edits, AsyncSubmit, Poll, Gemini, File, Other };

class FakeImageApi {
 public:
  FakeImageApi();
  ~FakeImageApi();

  // "http://127.0.0.1:<port>/v1", the OpenAI-style base; gemini_root() the Gemini one.
  std::string base() const;
  std::string gemini_root() const;
  std::string file_url(const std::string& name) const;
  uint16_t port() const { return server_.port(); }

  // The next answers of one endpoint, in order; the last one keeps answering.
  void script(ImageEndpoint endpoint, std::vector<HandlerReply> replies);
  // A file served at /files/<name>: 200 with the bytes unless a reply is scripted for it.
  void put_file(const std::string& name, std::string bytes);
  void script_file(const std::string& name, std::vector<HandlerReply> replies);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::vector<RecordedRequest> requests(ImageEndpoint endpoint) const;

  // While held, requests are recorded but wait for their answer until released.
  void hold_answers(bool held);
  // Requests waiting for their answer now.
  size_t waiting() const;

  static ImageEndpoint endpoint_of(const RecordedRequest& request);

 private:
  HandlerReply answer(const RecordedRequest& request);
  static HandlerReply next(std::deque<HandlerReply>& queue, HandlerReply fallback);

  mutable std::mutex mu_;
  std::condition_variable released_;
  bool held_ = false;
  size_t waiting_ = 0;
  std::map<ImageEndpoint, std::deque<HandlerReply>> queues_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::deque<HandlerReply>> fileQueues_;
  LoopbackServer server_;
};

// {"data":[{"b64_json": …}, …]} for the given image bytes.
std::string b64_images_answer(const std::vector<std::string>& images);

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string fileName;  // empty for a text field
  std::string contentType;
  std::string bytes;
};
// The parts of a body with this boundary, in order; nothing when it does not parse.
std::vector<FormPart> parse_form(const std::string& body, const std::string& boundary);

// An HTTP proxy on 127.0.0.1 that records every request (absolute-form target, proxy headers
// included) and forwards it to 127.0.0.1:<upstream> in origin form.
class RecordingProxy {
 public:
  explicit RecordingProxy(uint16_t upstream);
  std::string url() const;  // "http://127.0.0.1:<port>"
  uint16_t port() const { return server_.port(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  uint16_t upstream_;
  LoopbackServer server_;
};

}  // namespace quelt_test
