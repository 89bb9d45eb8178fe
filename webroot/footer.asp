<hr>
<p id=footer>&copy; <% write(qnvGet('copyright-year')); %> <% write(qnvGet('brand')); %></p>
