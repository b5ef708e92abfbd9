/* The boundary of the browser sign-in package "ztr_desk_signin", a loadable module that may be
 * built on its own. Plain C: every value crosses as UTF-8 JSON text or as a (pointer, size)
 * byte string, every result is written through an output sink that the caller provides, and
 * the caller's behaviour (token saver, stage callbacks, browser opener, HTTP transport) comes
 * in as C callbacks with a context pointer. Nothing allocated on one side is freed on the
 * other.
 *
 * The module exports one function, ZTR_DS_ENTRY_SYMBOL, which returns the package's table for
 * an ABI version (NULL when it does not speak that version). A table member that is NULL means
 * the package does not offer that name.
 *
 * Every operation returns one of the ZTR_DS_* status codes. On success `out` receives the
 * result; on failure it receives the failure's message text, which never holds a token, an
 * authorisation code or a proof-key verifier.
 */
#ifndef ZTR_DESK_SIGNIN_SIGNIN_ABI_H
#define ZTR_DESK_SIGNIN_SIGNIN_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZTR_DS_ABI_VERSION 1u
#define ZTR_DS_ENTRY_SYMBOL "ztr_desk_signin_api"

#if defined(_WIN32)
#define ZTR_DS_EXPORT __declspec(dllexport)
#else
#define ZTR_DS_EXPORT __attribute__((visibility("default")))
#endif

enum {
  ZTR_DS_OK = 0,
  ZTR_DS_DESK_SIGNIN_ERROR = 1, /* the sign-in failed: time-out, refused, state mismatch, bad reply */
  ZTR_DS_TYPE_ERROR = 2,        /* an argument of the wrong kind or an unknown option */
  ZTR_DS_HOOK_FAILED = 3,       /* a caller's callback reported a failure; the caller holds it */
  ZTR_DS_ERROR = 4              /* any other failure */
};

/* Receives bytes; may be called several times, the pieces form one text. */
typedef void (*ztr_ds_write_fn)(void* sink, const char* data, size_t size);
typedef struct ztr_ds_output {
  void* sink;
  ztr_ds_write_fn write;
} ztr_ds_output;

/* The caller's behaviour. A NULL member is absent (the package then uses its own behaviour;
 * for token_saver: no saving). Each callback returns 0 on success and anything else on
 * failure; the package then ends the operation with ZTR_DS_HOOK_FAILED. */
typedef struct ztr_ds_hooks {
  void* context;
  int (*token_saver)(void* context, const char* token_info_json);
  int (*on_authorization_received)(void* context);
  int (*on_token_received)(void* context, const char* token_info_json);
  /* Opens the address in a browser; writes "true" or "false" (whether it could) to `opened`. */
  int (*browser_opener)(void* context, const char* url, ztr_ds_output opened);
  /* One HTTP exchange. request_json: {"method", "url", "headers": [[name, value], ...],
   * "timeout"}; the body as bytes. Writes {"status", "headers": [[name, value], ...]} to
   * `meta` and the answer's bytes to `body`. An answer of status 400 or more is an answer,
   * not a failure. */
  int (*urlopen)(void* context, const char* request_json, const char* body, size_t body_size,
                 ztr_ds_output meta, ztr_ds_output response_body);
} ztr_ds_hooks;

/* A DesktopLogin object of the package. */
typedef struct ztr_ds_login ztr_ds_login;

typedef struct ztr_ds_api {
  uint32_t abi_version;
  uint32_t size; /* sizeof(ztr_ds_api) of the package */

  /* Offered names of the package's failure kind and proof-key record. */
  const char* desk_signin_error_name; /* "DeskSigninError" */
  const char* proof_keys_pair_name;   /* "ProofKeysPair" */

  /* out: {"verifier", "challenge"} */
  int (*create_proof_keys_pair)(ztr_ds_output out);
  /* out: the state text */
  int (*create_state)(ztr_ds_output out);
  /* payload_json: a token endpoint's reply; out: {"tokenid", "token"[, "uid"]} */
  int (*validate_token_payload)(const char* payload_json, ztr_ds_output out);
  /* args_json: {"login_page_url", "redirect_uri", "state", "proof_keys": {"verifier",
   * "challenge"}, "client_id", "callback_path"}; out: the login page address as a JSON
   * string (or null) */
  int (*build_login_page_url)(const char* args_json, ztr_ds_output out);
  /* args_json: {"token_url", "code", "redirect_uri", "code_verifier", "client_id"}; hooks:
   * only urlopen is used (may be NULL); out: the token information as a JSON object */
  int (*exchange_code)(const char* args_json, const ztr_ds_hooks* hooks, ztr_ds_output out);

  /* DesktopLogin. options_json: {"login_page_url", "token_url", "client_id",
   * "callback_path", "timeout", "success_redirect_url"}; an unknown or missing option, or one
   * of the wrong kind, fails with ZTR_DS_TYPE_ERROR. The hooks (context included) must stay
   * valid until the object is destroyed. out receives the failure's text. */
  int (*desktop_login_create)(const char* options_json, const ztr_ds_hooks* hooks,
                              ztr_ds_login** login, ztr_ds_output out);
  /* One sign-in; blocks until it has ended. out: the token information JSON. */
  int (*desktop_login_run)(ztr_ds_login* login, ztr_ds_output out);
  void (*desktop_login_destroy)(ztr_ds_login* login);
} ztr_ds_api;

typedef const ztr_ds_api* (*ztr_ds_entry_fn)(uint32_t abi_version);

#ifdef __cplusplus
}
#endif

#endif /* ZTR_DESK_SIGNIN_SIGNIN_ABI_H */
