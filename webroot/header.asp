<div id=frame-header>
<h1 id=product><% write(qnvGet('product-fullname')); %></h1>
<p id=session>Logged in as <b id=user><% write(authGet('user')); %></b><% if (authGet('access', 'rw') == '1') { write(' (may change settings)'); } else { write(' (read only)'); } %></p>
<% varInclude('/menu.asp'); %>
</div>
<hr>
