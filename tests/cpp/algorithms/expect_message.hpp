#pragma once
// The text of the exception a call throws ("no exception" when it returns).
#include <exception>
#include <string>

template <typename Fn>
std::string messageOf(Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}
