// Serves the embedded page under the shell's own scheme.

#include <brotli/decode.h>
#include <libsoup/soup.h>


#include "app/streams.hpp"
#include "shell/gtk/shell_state.hpp"

namespace shell::gtk {

bool decompress_asset(const app::EmbeddedAsset& asset, std::string& out) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return false;
  const std::uint8_t* next_in = asset.data;
  std::size_t avail_in = asset.size;
  std::uint8_t buffer[16384];
  BrotliDecoderResult result;
  out.clear();
  do {
    std::uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                           nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  return result == BROTLI_DECODER_RESULT_SUCCESS;
}

namespace {

// The asset for a request path, with the fallbacks that let a reload of a client route
// ("/app") still get the page shell.
const app::EmbeddedAsset* find_asset(const app::WebAssets& assets, std::string_view path) {
  std::string name(path.starts_with('/') ? path.substr(1) : path);
  if (name.empty()) name = "index.html";
  if (auto* a = assets.find("/" + name)) return a;
  app::write_stderr("asset not found: " + std::string(path) + "\n");
  for (const std::string& candidate : {"/" + name + ".html", "/" + name + "/index.html",
                                       std::string("/index.html")})
    if (auto* a = assets.find(candidate)) return a;
  return nullptr;
}

void fail(WebKitURISchemeRequest* request, GQuark domain, int code, const char* text) {
  GError* error = g_error_new_literal(domain, code, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* assets = static_cast<const app::WebAssets*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_own_origin(uri))
    return fail(request, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not the shell's origin");

  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  char* decoded = g_uri_unescape_string(raw_path ? raw_path : "/", nullptr);
  std::string path = decoded ? decoded : "/";
  g_free(decoded);

  const app::EmbeddedAsset* asset = find_asset(*assets, path);
  if (!asset) return fail(request, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");

  auto* body = new std::string;
  if (!decompress_asset(*asset, *body)) {
    delete body;
    return fail(request, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "damaged asset");
  }
  // The type goes by the served file's extension, never sniffed.
  std::string type(app::content_type_for(asset->path));
  if (type.empty()) type = "application/octet-stream";

  const gsize size = body->size();
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);

  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // Only the type and length: deliberately no content-security-policy header.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_set_content_length(headers, static_cast<goffset>(size));
  // WebKit applies CORS to module scripts and fetches even within a custom scheme's own
  // origin; only that origin is named.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kOrigin).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, const app::AppContext& app_context) {
  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve,
                                         const_cast<app::WebAssets*>(app_context.web_assets),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  // Not registered as local: WebKit then treats the page like a file and refuses the client
  // router's history changes to other paths ("/" to "/app").
  // The page's module script is loaded in CORS mode.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace shell::gtk
