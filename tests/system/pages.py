# Test pages that call one of the unit's script functions with the words of
# their query: with words "abc", "?a=x&b=y" calls function('x', 'y').


def call_page(function, words, without_words=False):
    """The page's text; without_words: a query with none of the words calls
    the function with no argument (else the page writes nothing)."""
    branches = []
    for n in range(len(words), 0, -1):
        args = ", ".join(words[:n])
        branches.append(f"if (varCheck('{words[n - 1]}')) {{ write({function}({args})); }}")
    rest = f" else {{ write({function}()); }}" if without_words else ""
    return "<% " + " else ".join(branches) + rest + " %>"


def page_request(url, query, changes):
    """curl's arguments for a page with the words of `query`: a page that
    changes the unit takes them as a posted form (a GET changes nothing),
    a read as the query of a GET."""
    return ["--data-raw", query, url] if changes else [f"{url}?{query}"]
