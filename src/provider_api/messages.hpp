/*
 * Holds the error texts and browser pages of the provider code as plain constants. The key check
 * and the model lists fill the {} marks through fmt::runtime, which turns off the compile-time
 * check of format against arguments. A changed number of marks therefore shows only when the text
 * is used, so change text and call together.
 */
#pragma once
// The texts of the key check, the model lists and the OpenAI sign-in.
namespace vantorel::provider_api::msg {

// Shared by the key check and the model list.
inline constexpr const char* kUnknownProvider = "Unknown provider: {}";
inline constexpr const char* kRequestFailed = "Request failed: {}";
inline constexpr const char* kApiStatus = "API returned status {}";
// Goes with valid true: the status was a success and only the body could not be read.
inline constexpr const char* kKeyValidUnparsed = "Key valid but failed to parse models: {}";

// Returned as it stands, before any request is made.
inline constexpr const char* kNoOpenAiKey = "No API key provided for OpenAI";
inline constexpr const char* kNoAnthropicKey = "No API key provided for Anthropic";
// This text and the next two go together into an ApiList by position. All are of one type, so a
// swapped pair would still compile.
inline constexpr const char* kOpenAiRequestFailed = "OpenAI request failed: {}";
inline constexpr const char* kOpenAiStatus = "OpenAI API returned status {}";
inline constexpr const char* kOpenAiUnparsed = "Failed to parse OpenAI models: {}";
inline constexpr const char* kAnthropicRequestFailed = "Anthropic request failed: {}";
inline constexpr const char* kAnthropicStatus = "Anthropic API returned status {}";
inline constexpr const char* kAnthropicUnparsed = "Failed to parse Anthropic models: {}";

inline constexpr const char* kAwsStartFailed = "Failed to run AWS CLI: {}";
// The 15 seconds are fixed text, while the limit itself comes from Settings::aws_limit; keep the
// two in step.
inline constexpr const char* kAwsTimedOut = "AWS Bedrock list timed out (15s)";
// Filled with the trimmed error output of the AWS CLI.
inline constexpr const char* kAwsFailed = "AWS Bedrock list failed: {}";
inline constexpr const char* kBedrockUnparsed = "Failed to parse Bedrock response: {}";

inline constexpr const char* kCallbackServerFailed = "Failed to start callback server: {}";
inline constexpr const char* kBrowserFailed = "Failed to open browser: {}";
inline constexpr const char* kOAuthTimedOut = "OAuth timed out or was cancelled";
inline constexpr const char* kStateMismatch = "State mismatch";
inline constexpr const char* kNoCode = "No authorization code received";
inline constexpr const char* kTokenRequestFailed = "Token exchange request failed: {}";
// Takes two values, the one in brackets first.
inline constexpr const char* kTokenFailed = "Token exchange failed ({}): {}";
inline constexpr const char* kTokenUnparsed = "Failed to parse token response: {}";
inline constexpr const char* kNoAccessToken = "No access token received";
inline constexpr const char* kRefreshRequestFailed = "Refresh request failed: {}";
inline constexpr const char* kRefreshFailed = "Refresh failed ({}): {}";
inline constexpr const char* kRefreshUnparsed = "Failed to parse refresh response: {}";

// The reader's own description of an unreadable reply.
inline constexpr const char* kNotJson = "the reply is not JSON";
inline constexpr const char* kWrongShape = "the reply does not have the expected fields";

// The pages have no marks to fill, so nothing received from the browser appears in them.
inline constexpr const char* kPageAlreadyProcessed =
    "<html><body><h2>Already processed</h2><p>You can close this window.</p></body></html>";
inline constexpr const char* kPageFailed =
    "<html><body><h2>Authentication failed</h2><p>You can close this window.</p></body></html>";
inline constexpr const char* kPageStateMismatch =
    "<html><body><h2>Authentication failed</h2><p>State mismatch. You can close this window.</p></body></html>";
inline constexpr const char* kPageNoCode =
    "<html><body><h2>Authentication failed</h2><p>No code received. You can close this window.</p></body></html>";
inline constexpr const char* kPageSuccess =
    "<html><body><h2>Authentication successful</h2><p>You can close this window and return to "
    "Vantorel.</p></body></html>";

}  // namespace vantorel::provider_api::msg
