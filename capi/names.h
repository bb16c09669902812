// Interned strings and small constants, created once per process at exec.
#pragma once
#include "capi/ref.h"

namespace zorvan {

// (member, text). Every key, attribute and keyword name the module uses.
#define ZORVAN_NAMES(X)                                                     \
  X(get, "get")                                                             \
  X(text, "text")                                                           \
  X(language, "language")                                                   \
  X(sentence_info, "sentence_info")                                         \
  X(timestamp, "timestamp")                                                 \
  X(sentence, "sentence")                                                   \
  X(start, "start")                                                         \
  X(end, "end")                                                             \
  X(spk, "spk")                                                             \
  X(model_name, "model_name")                                               \
  X(device, "device")                                                       \
  X(spk_device, "spk_device")                                               \
  X(vad_device, "vad_device")                                               \
  X(vad_model, "vad_model")                                                 \
  X(spk_model, "spk_model")                                                 \
  X(spk_mode, "spk_mode")                                                   \
  X(merge_thr, "merge_thr")                                                 \
  X(forced_aligner, "forced_aligner")                                       \
  X(max_new_tokens, "max_new_tokens")                                       \
  X(max_inference_batch_size, "max_inference_batch_size")                   \
  X(ncpu, "ncpu")                                                           \
  X(dtype, "dtype")                                                         \
  X(hub, "hub")                                                             \
  X(disable_update, "disable_update")                                       \
  X(model, "model")                                                         \
  X(model_path, "model_path")                                               \
  X(fp16, "fp16")                                                           \
  X(bf16, "bf16")                                                           \
  X(fp32, "fp32")                                                           \
  X(bfloat16, "bfloat16")                                                   \
  X(float16, "float16")                                                     \
  X(float32, "float32")                                                     \
  X(vad_kwargs, "vad_kwargs")                                               \
  X(spk_kwargs, "spk_kwargs")                                               \
  X(cb_kwargs, "cb_kwargs")                                                 \
  X(funasr_model_cache, "_funasr_model_cache")                              \
  X(funasr_cache_lock, "_funasr_cache_lock")                                \
  X(dunder_enter, "__enter__")                                              \
  X(dunder_exit, "__exit__")                                                \
  X(resolve_device, "resolve_device")                                       \
  X(resolve_modelscope_cache, "resolve_modelscope_cache")                   \
  X(logger, "logger")                                                       \
  X(info, "info")                                                           \
  X(warning, "warning")                                                     \
  X(debug, "debug")                                                         \
  X(AutoModel, "AutoModel")                                                 \
  X(enable_spk, "enable_spk")                                               \
  X(max_num_spks, "max_num_spks")                                           \
  X(cb_model, "cb_model")                                                   \
  X(spectral_cluster, "spectral_cluster")                                   \
  X(funasr_model, "_funasr_model")                                          \
  X(is_loaded, "_is_loaded")                                                \
  X(lower, "lower")                                                         \
  X(get_or_create_funasr_model, "_get_or_create_funasr_model")              \
  X(load_funasr_model, "_load_funasr_model")                                \
  X(transcribe_with_funasr, "_transcribe_with_funasr")                      \
  X(convert_funasr_results, "_convert_funasr_results")                      \
  X(preset_spk_num, "preset_spk_num")                                       \
  X(output_timestamp, "output_timestamp")                                   \
  X(generate, "generate")                                                   \
  X(input, "input")                                                         \
  X(inference, "inference")                                                 \
  X(data_in, "data_in")                                                     \
  X(key, "key")                                                             \
  X(np, "np")                                                               \
  X(astype, "astype")                                                       \
  X(revision, "revision")                                                   \
  X(model_type, "model_type")                                               \
  X(ModelType, "ModelType")                                                 \
  X(ZORVAN3_ASR_17B, "ZORVAN3_ASR_17B")                                     \
  X(value, "value")                                                         \
  X(dunder_init, "__init__")                                                \
  X(load, "load")                                                           \
  X(transcribe, "transcribe")                                               \
  X(streaming_segment_samples, "streaming_segment_samples")                 \
  X(audio_buffer, "audio_buffer")                                           \
  X(buffer_total, "_buffer_total")                                          \
  X(SAMPLE_RATE, "SAMPLE_RATE")                                             \
  X(normalize_audio, "normalize_audio")                                     \
  X(target_dtype, "target_dtype")                                           \
  X(time, "time")                                                           \
  X(concatenate, "concatenate")                                             \
  X(zeros, "zeros")                                                         \
  X(extract_segment, "_extract_segment")                                    \
  X(modelscope, "modelscope")                                               \
  X(Zorvan3ASR, "Zorvan3ASR")                                               \
  X(empty, "")                                                              \
  X(cpu, "cpu")                                                             \
  X(vad_segment, "vad_segment")                                             \
  X(default_, "default")                                                    \
  X(fallback, "fallback")                                                   \
  X(underscore, "_")                                                        \
  X(aligner_id, "Zorvan/Zorvan3-ForcedAligner-0.6B")                        \
  X(model_id, "Zorvan/Zorvan3-ASR-1.7B")                                    \
  X(dunder_module, "__module__")                                            \
  X(dunder_qualname, "__qualname__")                                        \
  X(dunder_doc, "__doc__")                                                  \
  X(dunder_annotations, "__annotations__")                                  \
  X(dunder_orig_bases, "__orig_bases__")                                    \
  X(dunder_mro_entries, "__mro_entries__")                                  \
  X(dunder_prepare, "__prepare__")                                          \
  X(dunder_builtins, "__builtins__")                                        \
  X(dunder_loader, "__loader__")                                            \
  X(dunder_file, "__file__")                                                \
  X(dunder_package, "__package__")                                          \
  X(dunder_path, "__path__")                                                \
  X(dunder_test, "__test__")                                                \
  X(loader, "loader")                                                       \
  X(origin, "origin")                                                       \
  X(parent, "parent")                                                       \
  X(submodule_search_locations, "submodule_search_locations")               \
  X(name, "name")                                                           \
  X(add_note, "add_note")                                                   \
  X(Lock, "Lock")                                                           \
  X(threading, "threading")                                                 \
  X(padding_marker, "Padding size should be less")                          \
  X(append, "append")                                                       \
  X(extend, "extend")                                                       \
  X(keys, "keys")                                                           \
  X(format_0f, ".0f")                                                       \
  X(module_name, "models.zorvan3_asr_17b")

// Has no constructor and no member initializers. N below has static storage, so every pointer in
// it starts null and stays null until init_names() has filled it. Code that runs before that must
// not use the members: find_equal_name, for one, reads the length of each name it tries with no
// null check. Users borrow what is here. A member given to a call that steals a reference, such as
// PyList_SET_ITEM, needs a reference of its own first, or the object could be freed while N still
// points to it.
struct Names {
// Turns one row of the table into one field: X(end, "end") becomes "PyObject* end;". The text is
// dropped here, so changing only a row's text leaves the layout alone. The two columns are
// separate because a text need not be a usable identifier: "default" is a C++ keyword and gets the
// member default_, and "" or ".0f" could not name a field at all.
#define ZORVAN_NAME_MEMBER(member, text) PyObject* member;
  // Adding a row to the table adds its field here. Member names must differ from each other and
  // from the fields written out below, or the struct does not compile. Interning matters to
  // readers such as read_all_borrowed: a dictionary key that is the same interned object is
  // matched by comparing pointers, and only a key that is none of the names goes on to the slower
  // comparison of lengths and characters.
  ZORVAN_NAMES(ZORVAN_NAME_MEMBER)
#undef ZORVAN_NAME_MEMBER
  // Numbers the bodies hand out or compare against.
  PyObject* int_0;
  // These are Python objects, not C numbers, so they can be passed to a call as they are, with no
  // int made and no allocation that could fail at that point. An ordering or equality test on one
  // needs an object comparison or a conversion to a C integer first.
  PyObject* int_4;
  PyObject* int_15;
  PyObject* int_16;
  // CPython shares a single object for each small int, a range that covers -5 to 256, so an int of
  // this value met elsewhere is normally this same object. Code should still not depend on that,
  // because the sharing is a detail of the interpreter and not a rule of the language.
  PyObject* int_256;
  // For an int of this size, equal values are often separate objects. A pointer match with this
  // member proves equality, but a mismatch proves nothing, so a comparison has to go on to the
  // values.
  PyObject* int_1000;
  PyObject* int_16000;
  // 0.78 has no exact binary form, so this equals only a value rounded to the same double. The
  // same decimal rounded to single precision and widened again compares unequal to it.
  PyObject* float_0_78;
  // In Python 1.0 == 1 == True, and all three hash alike, so an equality test or a dictionary
  // lookup does not tell this from the int. Its type still shows in text:
  // TextBuilder::add_formatted writes "1.0" for the float and "1" for the int.
  PyObject* float_1_0;
  // Keyword-name tuples for the vectorcalls the module makes.
  PyObject* kw_target_dtype;  // ("target_dtype",)
  // In a vectorcall the keyword values follow the positional arguments in the same array, and the
  // argument count covers the positional ones only. A call f(x, dtype=d) passes the array {x, d},
  // a count of 1 and this tuple. The callee borrows the tuple, so one object serves every call and
  // is not released after it.
  PyObject* kw_dtype;         // ("dtype",)
  // A tuple cannot change once it is shared, so a call that needs one more keyword needs another
  // tuple. Its length tells the callee how many values to read past the positional arguments: here
  // exactly one.
  PyObject* kw_output_timestamp;  // ("output_timestamp",)
  // The order here is the order in which a caller must lay out the values: data_in, key, language,
  // output_timestamp, right after any positional arguments. The pairing is by position alone, so
  // two swapped values reach the callee under each other's names with nothing to report it at the
  // call itself.
  PyObject* kw_inference;     // ("data_in", "key", "language", "output_timestamp")
  // ("input", ...) followed by the generation keywords present, indexed by
  // GEN_LANGUAGE | GEN_PRESET_SPK_NUM | GEN_OUTPUT_TIMESTAMP.
  PyObject* kw_generate[8];
};

// Each flag is a bit of its own, so every combination gives a different index from 0 to 7, which
// is why kw_generate has eight entries. With language and output_timestamp present the index is 1
// | 4 = 5, and with none of them it is 0, the tuple holding "input" alone. The values passed must
// match the chosen tuple in number and order. A further flag would have to be 8 and would double
// the array to 16. The enum is unscoped over unsigned, so the flags combine with | and index the
// array without a cast.
enum : unsigned { GEN_LANGUAGE = 1, GEN_PRESET_SPK_NUM = 2, GEN_OUTPUT_TIMESTAMP = 4 };

// Filled by init_names(); the objects live for the rest of the process.
extern Names N;

// Creates every name once; later calls do nothing. -1 with an exception set.
int init_names() noexcept;

}  // namespace zorvan
