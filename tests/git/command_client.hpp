#pragma once
// A command client for tests that expect a call to succeed or to fail.
#include "fixtures/ipc_client.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantorel::testing {

struct ExpectingClient {
    util::Json ok(const std::string& command, util::Json payload) {
        auto r = client.invoke(command, std::move(payload));
        EXPECT_TRUE(r.ok) << command << ": " << r.error;
        return r.value;
    }
    std::string error(const std::string& command, util::Json payload) {
        auto r = client.invoke(command, std::move(payload));
        EXPECT_FALSE(r.ok) << command << " answered " << r.value.dump();
        return r.error;
    }
    IpcClient client;
};

}  // namespace vantorel::testing
