// Feeds arbitrary template texts and variables to the template renderer. The
// input up to the first NUL byte holds the variables, one "name=value" a line
// (a value that reads as a number is stored as one); the rest is the
// template. Rendering has no errors, so the only checks are that it ends, that
// every output line ends in a line feed and that a set value never starts a
// line of its own through a line break it carried.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "template.hpp"
#include "text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    std::string_view defs = input.substr(0, nul);
    std::string_view text = nul == std::string_view::npos ? input : input.substr(nul + 1);

    TemplateVars vars;
    while (!defs.empty()) {
        const std::size_t end = defs.find('\n');
        std::string_view line = defs.substr(0, end);
        defs = end == std::string_view::npos ? std::string_view{} : defs.substr(end + 1);
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        double number = 0;
        if (parse_double(line.substr(eq + 1), number))
            vars.insert_or_assign(std::string(line.substr(0, eq)), number);
        else
            insert_template_var(vars, line.substr(0, eq), line.substr(eq + 1));
    }
    for (const auto& [name, value] : vars)
        if (const auto* s = std::get_if<std::string>(&value))
            if (s->find_first_of("\r\n") != std::string::npos) std::abort();

    const std::string out = render_gcode_template(text, vars);
    if (!out.empty() && out.back() != '\n') std::abort();
    (void)format_template_value(eval_condition(text, vars));
    return 0;
}
