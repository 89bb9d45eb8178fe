<meta charset=utf-8>
<meta name=viewport content="width=device-width, initial-scale=1">
<link rel=stylesheet href="/style.css">
<link rel=icon href="/favicon.ico">
<script src="/page.js" defer></script>
</head><body>
<header id=frame-header>
<a id=product href="/"><% write(qnvGet('product-fullname')); %></a>
<p id=session>Logged in as <b id=user><% write(authGet('user')); %></b><% if (authGet('access', 'rw') == '1') { write(' (may change settings)'); } else { write(' (read only)'); } %></p>
</header>
<div id=frame>
<% varInclude('/menu.asp'); %>
<main id=content>
