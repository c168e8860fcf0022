#pragma once
// The language of the application's native texts: the menu, window titles, start-up dialogs and notices.
#include <cstdint>
#include <string>
#include <string_view>

namespace brimlet::window_title {

// Korean, English or Japanese; Korean when nothing says otherwise. `switch (lang)` takes `case Lang::en:` labels.
class Lang {
 public:
  enum class Code : std::uint8_t { ko, en, ja };
  static const Lang ko, en, ja;

  constexpr Lang() noexcept = default;
  constexpr explicit Lang(Code code) noexcept : code_(code) {}
  constexpr operator Code() const noexcept { return code_; }
  friend constexpr bool operator==(Lang, Lang) noexcept = default;

  // The part before the first '-' or '_', trimmed of Unicode white space: exactly "en" is English, exactly "ja"
  // Japanese, anything else (the empty text, "EN", "eng", "zh") Korean.
  static Lang from_locale(std::string_view locale) noexcept;

 private:
  Code code_ = Code::ko;
};

inline constexpr Lang Lang::ko{Lang::Code::ko};
inline constexpr Lang Lang::en{Lang::Code::en};
inline constexpr Lang Lang::ja{Lang::Code::ja};

// "ko", "en" or "ja".
std::string_view lang_code(Lang lang) noexcept;

// The product's name as the menu and the notices show it in that language.
std::string app_display_name(Lang lang);

}  // namespace brimlet::window_title
