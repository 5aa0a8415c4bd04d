// Geocoder.reverse(lat, lon, k=3): the houses nearest to a point.
#include "py/reverse.hpp"

#include <exception>
#include <optional>

#include "py/binder.hpp"
#include "py/fault.hpp"
#include "py/geocode.hpp"
#include "py/geocoder.hpp"
#include "py/hit_dict.hpp"
#include "query/reverse/reverse.hpp"

namespace tarnwik::py {

namespace {

// The third parameter is optional, so `slots[2]` stays null when the caller leaves k out.
constexpr Param kParams[] = {{"lat"}, {"lon"}, {"k", false}};
constexpr Signature kSignature{"Geocoder.reverse()", kParams};
constexpr uint64_t kDefaultK = 3;

}  // namespace

const char kReverseDoc[] = "reverse($self, lat, lon, k=3)\n--\n\nReverse geocoding: nearest houses to a point.";

PyObject* geocoder_reverse(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* slots[3];
    if (!bind(kSignature, args, nargs, kwnames, slots)) return nullptr;
    auto lat = f64_arg(slots[0], "lat");
    if (!lat) return nullptr;
    auto lon = f64_arg(slots[1], "lon");
    if (!lon) return nullptr;
    // With no k given the default of three hits is used. An explicit k must convert to an unsigned
    // 64-bit value, or the call fails with the converter's exception.
    uint64_t k = kDefaultK;
    if (slots[2]) {
        auto given = u64_arg(slots[2], "k");
        if (!given) return nullptr;
        k = *given;
    }

    // The caller's reference keeps `self`, and with it the sheet, alive for
    // the whole call.
    const Index& address = *as_geocoder(self).address;
    // Errors are values in the engine, but an allocation can still fail:
    // it becomes MemoryError here, never an exception through the C API.
    std::optional<Result<std::vector<Hit>>> answer;
    std::exception_ptr error;
    // The GIL is released for the search so other Python threads can run. No Python API may be
    // used until it is restored, so a thrown exception is only stored in `error` and raised after
    // `PyEval_RestoreThread`.
    PyThreadState* released = PyEval_SaveThread();
    try {
        inject_fault("reverse");
        answer.emplace(query::try_reverse(address, *lat, *lon, k));
    } catch (...) {
        error = std::current_exception();
    }
    PyEval_RestoreThread(released);
    if (error) {
        raise_engine_exception(error);
        return nullptr;
    }

    const Result<std::vector<Hit>>& hits = *answer;
    // An engine error value, as opposed to a thrown exception, becomes ValueError. It is decoded
    // with "replace" so that invalid UTF-8 still yields ValueError rather than a decoding error.
    if (!hits) {
        const std::string& m = hits.error().message;
        PyObject* text = PyUnicode_DecodeUTF8(m.data(), static_cast<Py_ssize_t>(m.size()), "replace");
        if (text) {
            PyErr_SetObject(PyExc_ValueError, text);
            Py_DECREF(text);
        }
        return nullptr;
    }
    // The list is created with one slot per hit, and each slot is filled by `PyList_SET_ITEM`,
    // which takes over the reference to `d`.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(hits->size()));
    if (!list) return nullptr;
    for (size_t i = 0; i < hits->size(); ++i) {
        const Hit& h = (*hits)[i];
        PyObject* d = hit_to_dict(h);
        // `distance_m` is added only to hits that carry one. A failure building the float or
        // storing it clears `d`, and the whole call then fails.
        if (d && h.distance_m) {
            PyObject* dist = PyFloat_FromDouble(*h.distance_m);
            if (!dist || PyDict_SetItemString(d, "distance_m", dist) < 0) Py_CLEAR(d);
            Py_XDECREF(dist);
        }
        if (!d) {
            // Releasing the partly filled list also frees the dicts stored so far; its unfilled
            // slots are still null.
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), d);
    }
    return list;
}

}  // namespace tarnwik::py
