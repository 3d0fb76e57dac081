"""C and C++ source text as the checks of scripts/ read it: comments blanked,
and string and character literals too unless asked to keep them, every
newline kept where it was, so that offsets and line numbers in the blanked
text are those of the file; and the lines of the preprocessor's directives.
"""
import re

# The names of C and C++ files (sources and headers).
C_FILE = re.compile(r"\.(c|cc|cp|cpp|cxx|c\+\+|cppm|ixx|h|hh|hpp|hxx|h\+\+|inc|inl|ipp|tcc|tpp)$", re.I)


# The pieces blank() looks at: a number (whose ' separates digits), a
# comment (a backslash at a line's end carries a // comment on), a raw
# string, a string or a character literal.
_PIECES = re.compile(r"""(?P<number>(?<!\w)\.?\d(?:[eEpP][+-]|[\w.'])*)
    |(?P<comment>//(?:[^\n\\]|\\.)*|/\*.*?(?:\*/|\Z))
    |\b(?:u8|u|U|L)?R"(?P<delim>[^()\\\s"]{0,16})\((?P<raw>.*?)\)(?P=delim)"
    |(?P<quote>["'])(?P<inside>(?:(?!(?P=quote))[^\\\n]|\\.)*)(?P=quote)?""", re.S | re.X)


def blank(text, strings=True):
    """The text with comments (and, with strings, the insides of string and
    character literals, raw ones too) replaced by spaces."""
    def spaces(piece):
        return re.sub(r"[^\n]", " ", piece)

    def one(m):
        if m.group("comment") is not None:
            return spaces(m.group(0))
        if not strings or m.group("number") is not None:
            return m.group(0)
        inside = "raw" if m.group("raw") is not None else "inside"
        a, b = m.span(inside)
        return m.string[m.start():a] + spaces(m.group(inside)) + m.string[b:m.end()]

    return _PIECES.sub(one, text)


def directive_lines(blanked):
    """The numbers (from 1) of the lines that belong to a preprocessor
    directive: those starting with '#', and those a backslash at the end of
    the line before carries on."""
    lines = blanked.split("\n")
    inside, carried = set(), False
    for number, line in enumerate(lines, 1):
        if carried or re.match(r"\s*#", line):
            inside.add(number)
            carried = line.rstrip().endswith("\\")
        else:
            carried = False
    return inside


def line_of(text, offset):
    """The number (from 1) of the line the offset is on."""
    return text.count("\n", 0, offset) + 1
