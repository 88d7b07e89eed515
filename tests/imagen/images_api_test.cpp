// The OpenAI-style requests byte for byte, their retries, and every way of reading an answer.
#include "imagen/images_api.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "support.hpp"

namespace quelt_test {
namespace {

namespace imagen = quelt_lib::imagen;
namespace json = quelt_lib::core::json;
using Reply = HandlerReply;

// Only the leading signature is real. That is enough wherever the type is told from the first
// bytes, but the picture could not be decoded.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png-bytes";
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg-bytes";
const std::string kGif = "GIF89a-gif-bytes";

class ImagesApi : public ProviderTest {
 protected:
  // The default initialiser of job runs before this body, so n = 2 overrides what job_for set.
  ImagesApi() { job.n = 2; }
  // Only the path is filled in, so the type of the form part has to come from the bytes and not
  // from the reference.
  imagen::ImagenRefImage local(const std::string& name, const std::string& bytes) {
    const auto path = home.root() / name;
    EXPECT_TRUE(quelt_lib::core::atomic_write(path, bytes).ok());
    imagen::ImagenRefImage ref;
    ref.path = path.string();
    return ref;
  }
  static json::Value parsed(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    // A null value stands in for text that does not parse, so the caller never reads an empty
    // result.
    return v ? *v : json::Value();
  }

  imagen::ImagenJob job = job_for("t");
};

TEST_F(ImagesApi, JsonBodyTakesTheExtraMembersLast) {
  job.extraBody = json::ordered_json{{"quality", "high"}, {"n", 1}};
  // The extra n = 1 replaces the job's 2. Members come out in alphabetical order, so "quality"
  // lands between "prompt" and "size" and not at the end.
  EXPECT_EQ(json::to_compact(imagen::build_images_request_json(job)),
            R"({"model":"m","n":1,"prompt":"p","quality":"high","size":"1024x1024"})");
  job.extraBody.reset();
  EXPECT_EQ(json::to_compact(imagen::build_images_request_json(job)), R"({"model":"m","n":2,"prompt":"p","size":"1024x1024"})");
}

TEST_F(ImagesApi, TheSyncJsonRequestByteForByte) {
  api.script(ImageEndpoint::Generations, {Reply::json(200, b64_images_answer({kPng, kJpeg}))});
  job.extraBody = json::ordered_json{{"style", "vivid"}};
  imagen::ProviderResult r = imagen::request_sync_images(job);
  ASSERT_FALSE(r.failure) << r.failure->message;
  ASSERT_EQ(r.images.size(), 2u);
  EXPECT_EQ(r.images[0].mime, "image/png");
  EXPECT_EQ(r.images[1].mime, "image/jpeg");
  EXPECT_EQ(r.images[1].bytes, kJpeg);
  auto sent = api.requests(ImageEndpoint::Generations);
  // A good first answer is final: exactly one request goes out.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"model":"m","n":2,"prompt":"p","size":"1024x1024","style":"vivid"})");
  EXPECT_EQ(*sent[0].header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(*sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(*sent[0].header("User-Agent"), "QUELT/1.3.18");
}

TEST_F(ImagesApi, TheEditsFormByteForByte) {
  // In the form the job's own fields win: the extra "size", "mask" and "image" are left out,
  // unlike the JSON body, where an extra member replaces the built one. Arrays and nulls are
  // dropped as well, and numbers and booleans are written as text.
  job.extraBody = json::ordered_json{{"size", "9x9"}, {"mask", "m"},  {"response_format", "b64_json"}, {"seed", 7},
                                     {"tags", {1}},  {"style", nullptr}, {"hd", true}, {"image", "x"}};
  api.put_file("remote.jpg", kJpeg);
  imagen::ImagenRefImage remote;
  remote.url = api.file_url("remote.jpg");
  // The second reference has neither path nor URL. It is skipped but keeps its number, so the
  // files are ref_0, ref_2 and ref_3.
  job.refImages = {local("a.png", kPng), imagen::ImagenRefImage{}, remote, local("c.gif", kGif)};
  const std::string b = "----QUELTFormBoundary0123456789abcdef";
  auto form = imagen::build_edits_form(job, b);
  ASSERT_TRUE(form.ok()) << form.error();
  auto field = [&](const std::string& name, const std::string& value) {
    return "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  auto file = [&](const std::string& fileName, const std::string& type, const std::string& bytes) {
    return "--" + b + "\r\nContent-Disposition: form-data; name=\"image[]\"; filename=\"" + fileName +
           "\"\r\nContent-Type: " + type + "\r\n\r\n" + bytes + "\r\n";
  };
  // The kept extras follow the fixed fields in alphabetical order, hd before seed, not in the
  // order given above. The GIF part has the right content type but a file name ending in .png.
  const std::string expected = field("model", "m") + field("prompt", "p") + field("n", "2") +
                               field("size", "1024x1024") + field("hd", "true") +
                               field("response_format", "b64_json") + field("seed", "7") +
                               file("ref_0.png", "image/png", kPng) + file("ref_2.jpg", "image/jpeg", kJpeg) +
                               file("ref_3.png", "image/gif", kGif) + "--" + b + "--\r\n";
  EXPECT_EQ(*form, expected);
  // The agent's URL was fetched without the key.
  EXPECT_EQ(api.requests(ImageEndpoint::File)[0].header("Authorization"), nullptr);
}

TEST_F(ImagesApi, OneReferenceIsNamedImageAndTheBoundaryIsFresh) {
  job.refImages = {local("a.png", kPng)};
  api.script(ImageEndpoint::Edits, {Reply::json(200, b64_images_answer({kPng}))});
  imagen::ProviderResult r = imagen::request_sync_images(job);
  ASSERT_FALSE(r.failure) << r.failure->message;
  auto sent = api.requests(ImageEndpoint::Edits);
  ASSERT_EQ(sent.size(), 1u);
  // The boundary differs on every run, so it is taken from the header and then used to split the
  // body.
  const std::string type = *sent[0].header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=----QUELTFormBoundary")) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(boundary.size(), std::string("----QUELTFormBoundary").size() + 16);
  // The fixed prefix is 21 characters long, so the search starts right after it and covers the 16
  // hex digits.
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef", 21), std::string::npos);
  EXPECT_NE(boundary, imagen::multipart_boundary());
  std::vector<FormPart> parts = parse_form(sent[0].body, boundary);
  // Model, prompt, n and size come first, which puts the picture at index 4.
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[4].name, "image");
  EXPECT_EQ(parts[4].fileName, "ref_0.png");
  EXPECT_EQ(parts[4].bytes, kPng);
  EXPECT_EQ(*sent[0].header("Authorization"), "Bearer sk-1");
}

TEST_F(ImagesApi, AReferenceThatCannotBeReadSendsNothing) {
  imagen::ImagenRefImage gone = local("gone.png", kPng);
  std::filesystem::remove(gone.path);
  job.refImages = {gone};
  imagen::ProviderResult r = imagen::request_sync_images(job);
  ASSERT_TRUE(r.failure);
  EXPECT_TRUE(r.failure->message.starts_with("读取参考图失败: No such file or directory")) << r.failure->message;
  // The file is read before anything is sent, so not even one request reaches the server.
  EXPECT_TRUE(api.requests().empty());

  imagen::ImagenRefImage missing;
  missing.url = api.file_url("missing.png");
  job.refImages = {missing};
  r = imagen::request_sync_images(job);
  ASSERT_TRUE(r.failure);
  EXPECT_TRUE(r.failure->message.starts_with("下载失败 HTTP 404")) << r.failure->message;
  // Here the download itself is a request, so only the edits endpoint must have stayed untouched.
  EXPECT_TRUE(api.requests(ImageEndpoint::Edits).empty());
}

TEST_F(ImagesApi, TheFormIsTriedAgainAfter502AndATransportError) {
  job.refImages = {local("a.png", kPng)};
  api.script(ImageEndpoint::Edits,
             {Reply::json(502, "bad gateway"), Reply::close(), Reply::json(200, b64_images_answer({kPng}))});
  imagen::ProviderResult r = imagen::request_sync_images(job);
  ASSERT_FALSE(r.failure) << r.failure->message;
  EXPECT_EQ(api.requests(ImageEndpoint::Edits).size(), 3u);
  // Two failed tries give two waits, the second twice the first, and the third try succeeds.
  EXPECT_EQ(timing.waits(), ms({1500, 3000}));
}

TEST_F(ImagesApi, ReadingAnswers) {
  const std::string png64 = quelt_lib::core::base64_encode(kPng);
  // Only 1.png and 3.png exist on the server. A request for 2.png gets a 404, which the failing
  // case needs and the case with both members must avoid.
  api.put_file("1.png", kPng);
  api.put_file("3.png", kPng);
  struct Case {
    const char* what;
    std::string answer;
    std::string failure;  // empty: images
    std::vector<std::string> urls;
    size_t images;
  };
  const std::string u1 = api.file_url("1.png");
  const std::string u2 = api.file_url("2.png");
  const std::string u3 = api.file_url("3.png");
  // In the row for the cut, {"x":" takes six characters and 294 letters follow, so the message
  // quotes the first 300 characters of the answer. The row with one good element and one with
  // neither member expects a failure: a single bad element spoils the whole answer.
  const Case cases[] = {
      {"not an object", "[1]", "响应缺少 data 数组: [1]", {}, 0},
      {"an error and no data", R"({"error":{"message":"quota"}})",
       R"(响应缺少 data 数组: {"error":{"message":"quota"}})", {}, 0},
      {"data not an array", R"({"data":{}})", R"(响应缺少 data 数组: {"data":{}})", {}, 0},
      {"the cut", R"({"x":")" + std::string(400, 'a') + "\"}", "响应缺少 data 数组: {\"x\":\"" + std::string(294, 'a'), {}, 0},
      {"empty data", R"({"data":[]})", "响应 data 数组为空", {}, 0},
      {"an element with neither", R"({"data":[{"b64_json":")" + png64 + R"("},{"revised_prompt":"r"}]})",
       "响应项缺少 b64_json 或 url", {}, 0},
      {"not an object element", R"({"data":[3]})", "响应项缺少 b64_json 或 url", {}, 0},
      {"bad base64", R"({"data":[{"b64_json":"@@@"}]})", "b64_json 解码失败: ", {}, 0},
      {"both: decoded, not downloaded", R"({"data":[{"b64_json":")" + png64 + R"(","url":")" + u2 + R"("}]})", "", {},
       1},
      {"URLs downloaded", R"({"data":[{"url":")" + u1 + R"("},{"url":")" + u3 + R"(","revised_prompt":"r"}]})", "", {},
       2},
      {"the second of three fails", R"({"data":[{"url":")" + u1 + R"("},{"url":")" + u2 + R"("},{"url":")" + u3 +
                                         R"("}]})",
       "图片下载失败：下载失败 HTTP 404: no such file（原始 URL 已保留，可手动访问救援）", {u1, u2, u3}, 0},
  };
  for (const Case& c : cases) {
    imagen::ProviderResult r = imagen::parse_images_response(parsed(c.answer), "k", "", api.base());
    if (c.failure.empty()) {
      ASSERT_FALSE(r.failure) << c.what << ": " << r.failure->message;
      EXPECT_EQ(r.images.size(), c.images) << c.what;
      continue;
    }
    ASSERT_TRUE(r.failure) << c.what;
    // Only the start is compared, because some messages go on with details from the decoder or the
    // server.
    EXPECT_TRUE(r.failure->message.starts_with(c.failure)) << c.what << ": " << r.failure->message;
    // After a failed download all three URLs are kept, including the one that had already been
    // fetched, so the user can still open them by hand.
    EXPECT_EQ(r.failure->resultUrls, c.urls) << c.what;
    // The picture fetched before the failure is not handed out; a result has either pictures or a
    // failure.
    EXPECT_TRUE(r.images.empty());
  }
  // 2.png was asked for once, by the failing case: the element with both was decoded.
  size_t second = 0;
  for (const RecordedRequest& r : api.requests(ImageEndpoint::File)) second += r.target == "/files/2.png";
  EXPECT_EQ(second, 1u);
  imagen::ProviderResult revised =
      imagen::parse_images_response(parsed(R"({"data":[{"b64_json":")" + png64 + R"(","revised_prompt":"r"}]})"), "k",
                                    "", api.base());
  ASSERT_EQ(revised.images.size(), 1u);
  // The revised prompt travels with its picture as the text.
  EXPECT_EQ(revised.images[0].text, "r");
}

}  // namespace
}  // namespace quelt_test
