#pragma once

namespace host {

// The one object of type T for the whole process, made on first use and never destroyed, as
// the platform's own libraries keep their state: a thread that still calls in while the
// process exits (after main returned, during static destruction) finds it intact. Each
// stand-in keeps its state in a type of its own.
template <typename T>
T& ProcessWide() {
    static T& state = *new T();
    return state;
}

}  // namespace host
