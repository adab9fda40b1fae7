/*
 * Builds the JSON texts sent to a Janus plugin handle. The message and trickle builders start from
 * one shared envelope, add their own members and pass the result to the same serialiser, so they
 * all end alike. The caller supplies the transaction id, which the generator at the end can
 * provide.
 */
#include "janus/janus_text.h"

#include "platform/random_text.h"

namespace parley {
namespace {

constexpr char kTransactionAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// 62 characters in 12 places allow about 3.2e21 different ids.
constexpr size_t kTransactionIdLength = 12;

// The cast selects the 64-bit constructor; where int64_t and Json::Int64 are different types, a
// plain int64_t could be ambiguous among the integer overloads.
Json::Value Id(int64_t id) { return Json::Value(Json::Int64(id)); }

// The members every request to a plugin handle carries.
Json::Value HandleRequest(const char* janus, const std::string& transaction,
                          int64_t session_id, int64_t handle_id) {
  Json::Value request(Json::objectValue);
  request["janus"] = janus;
  request["transaction"] = transaction;
  request["session_id"] = Id(session_id);
  request["handle_id"] = Id(handle_id);
  return request;
}

}  // namespace

std::string JanusRequestText(const Json::Value& request) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::StyledWriter writer;
#pragma GCC diagnostic pop
  std::string text = writer.write(request);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string MessageText(const std::string& transaction, int64_t session_id,
                        int64_t handle_id, const Json::Value& body,
                        const Json::Value* jsep) {
  Json::Value message =
      HandleRequest("message", transaction, session_id, handle_id);
  message["body"] = body;
  // A null pointer leaves the member out altogether instead of writing a JSON null.
  if (jsep != nullptr) message["jsep"] = *jsep;
  return JanusRequestText(message);
}

std::string TrickleText(const std::string& transaction, int64_t session_id,
                        int64_t handle_id, const std::string& sdp_mid,
                        int sdp_mline_index, const std::string& candidate) {
  Json::Value request =
      HandleRequest("trickle", transaction, session_id, handle_id);
  // Indexing the absent "candidate" creates it, and the second index makes it an object, so no
  // explicit objectValue is needed.
  request["candidate"]["sdpMid"] = sdp_mid;
  request["candidate"]["sdpMLineIndex"] = sdp_mline_index;
  request["candidate"]["candidate"] = candidate;
  return JanusRequestText(request);
}

std::string TrickleCompletedText(const std::string& transaction,
                                 int64_t session_id, int64_t handle_id) {
  Json::Value request =
      HandleRequest("trickle", transaction, session_id, handle_id);
  request["candidate"]["completed"] = true;
  return JanusRequestText(request);
}

std::string RandomTransactionId() {
  return RandomText(kTransactionAlphabet, kTransactionIdLength);
}

}  // namespace parley
