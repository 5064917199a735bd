// Reading members of job and configuration objects. A member that is absent or of another JSON type
// than the one asked for reads as the default, so a line of any shape can be served; numbers may be
// written with or without a fraction, and integer readers take the integral part, clamped to the
// integer's range.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

std::string json_string(const nlohmann::json& object, const char* key, const std::string& fallback = "");
bool json_bool(const nlohmann::json& object, const char* key, bool fallback);
double json_number(const nlohmann::json& object, const char* key, double fallback);
int64_t json_int64(const nlohmann::json& object, const char* key, int64_t fallback);
int json_int(const nlohmann::json& object, const char* key, int fallback);
