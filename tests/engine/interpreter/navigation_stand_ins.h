#pragma once
// A step table for the tests of the nested, repeat, range, side-effect,
// path and projection steps: every family, then stand-ins for out(labels...)
// and values(key) for as long as the navigation and property families have
// not landed. The stand-ins register after the families, so once the real
// steps exist they take precedence and the tests run on them unchanged.
//
//   GremlinRunner::Options options;
//   options.config.stepTable = &test::standInStepTable();

#include "engine/interpreter/step_dispatch.h"

namespace ostrel::test {

const StepTable& standInStepTable();

}  // namespace ostrel::test
